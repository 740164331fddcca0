#include <networking/detail/tls/ClientSessionCache.hpp>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <new>
#include <optional>
#include <utility>

namespace networking {
namespace detail {

namespace {

struct SessionFree
{
    void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using SessionHandle = std::unique_ptr<SSL_SESSION, SessionFree>;

// A copy of its own for whoever takes it. The session a connection holds is
// marked not resumable when that connection ends without close_notify, and
// OpenSSL writes to the session of a connection in progress; a copy is
// touched by nobody else.
SessionHandle copyOf(const SSL_SESSION* session)
{
    SessionHandle copy(SSL_SESSION_dup(session));
    if (!copy) {
        ERR_clear_error();
    }
    return copy;
}

bool serverCertificateStillValid(const SSL_SESSION* session)
{
    const X509* certificate = SSL_SESSION_get0_peer(const_cast<SSL_SESSION*>(session));
    // X509_cmp_time is 1 while the end lies ahead, -1 once it has come, 0 on an error.
    return !certificate || X509_cmp_time(X509_get0_notAfter(certificate), nullptr) > 0;
}

} // namespace

struct ClientSessionCache::Entry
{
    Key key;
    SessionHandle session;
    Clock::time_point authenticated; // by the full handshake this session comes from
};

// What a connection's new-session callback needs: which server it talks to,
// the cache, kept alive for as long as the connection is, and when the
// session it offers was authenticated, which the sessions a resumed
// connection is issued inherit.
struct ClientSessionCache::Target
{
    std::shared_ptr<ClientSessionCache> cache;
    Key key;
    std::optional<Clock::time_point> offeredAuthenticated;
};

ClientSessionCache::ClientSessionCache(Clock::duration lifetime) : lifetime(lifetime) {}
ClientSessionCache::~ClientSessionCache() = default;

int ClientSessionCache::targetIndex()
{
    static const int index = SSL_get_ex_new_index(
        0,
        nullptr,
        nullptr,
        nullptr,
        [](void*, void* target, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<Target*>(target); });
    return index;
}

std::shared_ptr<ClientSessionCache> ClientSessionCache::attachTo(SSL_CTX* context,
                                                                 std::chrono::steady_clock::duration lifetime)
{
    if (targetIndex() < 0) {
        throw std::bad_alloc();
    }
    // A client cache that OpenSSL only reports to: the sessions are kept
    // here, by server, not in the context's own store.
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(context, &ClientSessionCache::onNewSession);
    return std::shared_ptr<ClientSessionCache>(new ClientSessionCache(lifetime));
}

void ClientSessionCache::resumeWith(SSL* ssl, const std::string& serverName, std::uint16_t port)
{
    auto target = std::make_unique<Target>(Target{shared_from_this(), Key{serverName, port}, std::nullopt});
    SessionHandle offered;
    SessionHandle endedSession; // freed outside the lock
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
            if (entry->key != target->key) {
                continue;
            }
            const bool ended = Clock::now() - entry->authenticated >= lifetime ||
                               !serverCertificateStillValid(entry->session.get());
            if (!ended) {
                offered = copyOf(entry->session.get());
                target->offeredAuthenticated = entry->authenticated;
            } else {
                endedSession = std::move(entry->session);
                entries.erase(entry);
            }
            break;
        }
    }
    if (SSL_set_ex_data(ssl, targetIndex(), target.get()) != 1) {
        ERR_clear_error();
        return; // nothing kept for this connection: its next one is a full handshake
    }
    target.release(); // the connection's now, freed with it
    if (offered && SSL_set_session(ssl, offered.get()) != 1) {
        ERR_clear_error(); // not offered: a full handshake
    }
}

std::size_t ClientSessionCache::size() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return entries.size();
}

// TLS 1.2 issues a session at the end of a full handshake; TLS 1.3 sends its
// tickets after the handshake, and they arrive while the response is read.
int ClientSessionCache::onNewSession(SSL* ssl, SSL_SESSION* session)
{
    const auto* target = static_cast<const Target*>(SSL_get_ex_data(ssl, targetIndex()));
    if (target && SSL_SESSION_is_resumable(session)) {
        // A renewed session carries the time of the full handshake it renews.
        const bool renewed = SSL_session_reused(ssl) == 1 && target->offeredAuthenticated;
        target->cache->keep(target->key, session, renewed ? *target->offeredAuthenticated : Clock::now());
    }
    return 0; // the connection keeps its own reference
}

void ClientSessionCache::keep(const Key& key, const SSL_SESSION* session, Clock::time_point authenticated)
{
    auto copy = copyOf(session);
    if (!copy) {
        return;
    }
    SessionHandle replaced; // freed outside the lock
    std::lock_guard<std::mutex> lock(mutex);
    for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
        if (entry->key == key) {
            replaced = std::exchange(entry->session, std::move(copy));
            entry->authenticated = authenticated;
            entries.splice(entries.begin(), entries, entry);
            return;
        }
    }
    entries.push_front(Entry{key, std::move(copy), authenticated});
    if (entries.size() > MAX_SERVERS) {
        replaced = std::move(entries.back().session);
        entries.pop_back();
    }
}

} // namespace detail
} // namespace networking
