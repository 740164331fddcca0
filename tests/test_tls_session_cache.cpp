// The sessions a client context keeps, without a network: each session a
// server issues is told to the cache as OpenSSL tells it (the context's
// new-session callback), and what the next connection is offered is read back.
#include <networking/detail/tls/ClientSessionCache.hpp>
#include <networking/detail/tls/OpenSslHandles.hpp>

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace {

using networking::detail::ClientSessionCache;
using networking::detail::OpenSslFree;
using networking::detail::SslContextHandle;
using networking::detail::SslHandle;

using SessionHandle = std::unique_ptr<SSL_SESSION, OpenSslFree<SSL_SESSION, SSL_SESSION_free>>;

class SessionCache : public testing::Test
{
protected:
    /// A connection to `serverName` and `port`, after its handshake, that
    /// the server gave a session with `id`.
    void issue(const std::string& serverName, std::uint16_t port, unsigned char id)
    {
        SslHandle ssl(SSL_new(context.get()));
        ASSERT_TRUE(ssl);
        cache->resumeWith(ssl.get(), serverName, port);
        SessionHandle session(SSL_SESSION_new());
        ASSERT_TRUE(session);
        const unsigned char sessionId[] = {id, 1, 2, 3};
        ASSERT_EQ(SSL_SESSION_set1_id(session.get(), sessionId, sizeof sessionId), 1);
        const auto newSession = SSL_CTX_sess_get_new_cb(context.get());
        ASSERT_NE(newSession, nullptr);
        EXPECT_EQ(newSession(ssl.get(), session.get()), 0); // the cache keeps a copy of its own
    }

    /// The id of the session the next connection to `serverName` and `port`
    /// offers; -1 for none.
    int offered(const std::string& serverName, std::uint16_t port)
    {
        SslHandle ssl(SSL_new(context.get()));
        cache->resumeWith(ssl.get(), serverName, port);
        const SSL_SESSION* session = SSL_get0_session(ssl.get());
        if (!session) {
            return -1;
        }
        unsigned int length = 0;
        const unsigned char* id = SSL_SESSION_get_id(session, &length);
        return length == 0 ? -1 : id[0];
    }

    SslContextHandle context{SSL_CTX_new(TLS_client_method())};
    std::shared_ptr<ClientSessionCache> cache = ClientSessionCache::attachTo(context.get(), std::chrono::hours(2));
};

TEST_F(SessionCache, OffersTheLatestSessionOfTheSameNameAndPortOnly)
{
    EXPECT_EQ(offered("a.example", 443), -1);
    issue("a.example", 443, 1);
    issue("a.example", 443, 2);
    issue("b.example", 443, 3);
    EXPECT_EQ(offered("a.example", 443), 2);
    EXPECT_EQ(offered("b.example", 443), 3);
    EXPECT_EQ(offered("a.example", 444), -1);
    EXPECT_EQ(offered("c.example", 443), -1);
    EXPECT_EQ(cache->size(), 2u);
}

TEST_F(SessionCache, KeepsABoundedNumberOfServersTheOldestGoingFirst)
{
    const auto servers = ClientSessionCache::MAX_SERVERS + 50;
    for (std::size_t server = 0; server < servers; ++server) {
        issue("server" + std::to_string(server), 443, static_cast<unsigned char>(server));
        // A server called again is no longer the oldest.
        issue("server0", 443, 0);
    }
    EXPECT_EQ(cache->size(), ClientSessionCache::MAX_SERVERS);
    EXPECT_EQ(offered("server0", 443), 0);
    EXPECT_EQ(offered("server1", 443), -1);
    EXPECT_EQ(offered("server" + std::to_string(servers - 1), 443), static_cast<unsigned char>(servers - 1));
}

TEST_F(SessionCache, ASessionPastItsLifetimeIsNeitherOfferedNorKept)
{
    cache = ClientSessionCache::attachTo(context.get(), std::chrono::milliseconds(300));
    issue("a.example", 443, 1);
    EXPECT_EQ(offered("a.example", 443), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(offered("a.example", 443), -1);
    EXPECT_EQ(cache->size(), 0u);
    issue("a.example", 443, 2); // the next full handshake starts again
    EXPECT_EQ(offered("a.example", 443), 2);
}

TEST_F(SessionCache, ASessionThatCannotBeResumedIsNotKept)
{
    SslHandle ssl(SSL_new(context.get()));
    cache->resumeWith(ssl.get(), "a.example", 443);
    SessionHandle empty(SSL_SESSION_new()); // neither id nor ticket
    SSL_CTX_sess_get_new_cb(context.get())(ssl.get(), empty.get());
    EXPECT_EQ(cache->size(), 0u);
    EXPECT_EQ(offered("a.example", 443), -1);
}

TEST_F(SessionCache, ASessionForAConnectionTheCacheWasNotAskedForIsNotKept)
{
    SslHandle ssl(SSL_new(context.get())); // no resumeWith()
    SessionHandle session(SSL_SESSION_new());
    const unsigned char sessionId[] = {9};
    ASSERT_EQ(SSL_SESSION_set1_id(session.get(), sessionId, sizeof sessionId), 1);
    SSL_CTX_sess_get_new_cb(context.get())(ssl.get(), session.get());
    EXPECT_EQ(cache->size(), 0u);
}

} // namespace
