#ifndef NETWORKING_DETAIL_TLS_CLIENTSESSIONCACHE_HPP
#define NETWORKING_DETAIL_TLS_CLIENTSESSIONCACHE_HPP

// The TLS sessions a client context keeps, so that the next connection to the
// same server resumes instead of paying a full handshake: per server name and
// port the latest session the server issued, for a bounded number of
// servers, offered while the server's certificate is valid and for a
// lifetime after the full handshake that verified it (a session renewed on a
// resumed connection counts from the full handshake too). Used by every
// connection of the context, from any thread.

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace networking {
namespace detail {

class ClientSessionCache : public std::enable_shared_from_this<ClientSessionCache>
{
public:
    /// Servers beyond this many push out the one whose session is oldest.
    static constexpr std::size_t MAX_SERVERS = 128;

    /// Has `context` tell the cache of every session a server issues to one
    /// of its connections (only to those that resumeWith() was called for).
    /// A session is offered for `lifetime` after the full handshake that
    /// authenticated its server, renewed ones included.
    static std::shared_ptr<ClientSessionCache> attachTo(SSL_CTX* context,
                                                        std::chrono::steady_clock::duration lifetime);

    ClientSessionCache(const ClientSessionCache&) = delete;
    ClientSessionCache& operator=(const ClientSessionCache&) = delete;
    ~ClientSessionCache();

    /// Before the handshake of `ssl`, a connection to `serverName` (the name
    /// its certificate is checked against) on `port`: offers the session
    /// last issued for them, if any and not ended, and keeps the ones the
    /// server issues on this connection. A session the server does not take
    /// costs nothing but a full handshake.
    void resumeWith(SSL* ssl, const std::string& serverName, std::uint16_t port);

    /// How many servers have a session kept.
    std::size_t size() const;

private:
    struct Key
    {
        std::string serverName;
        std::uint16_t port;
        bool operator==(const Key& other) const { return port == other.port && serverName == other.serverName; }
        bool operator!=(const Key& other) const { return !(*this == other); }
    };
    struct Entry;
    struct Target;

    using Clock = std::chrono::steady_clock;

    explicit ClientSessionCache(Clock::duration lifetime);
    static int onNewSession(SSL* ssl, SSL_SESSION* session);
    static int targetIndex();
    void keep(const Key& key, const SSL_SESSION* session, Clock::time_point authenticated);

    const Clock::duration lifetime;
    mutable std::mutex mutex;
    std::list<Entry> entries; // the latest kept first
};

} // namespace detail
} // namespace networking

#endif
