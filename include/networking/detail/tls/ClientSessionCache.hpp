#ifndef NETWORKING_DETAIL_TLS_CLIENTSESSIONCACHE_HPP
#define NETWORKING_DETAIL_TLS_CLIENTSESSIONCACHE_HPP

// The TLS sessions a client context keeps, so that the next connection to the
// same server resumes instead of paying a full handshake: per server name and
// port the latest session the server issued, for a bounded number of
// servers. Used by every connection of the context, from any thread.

#include <openssl/ssl.h>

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
    static std::shared_ptr<ClientSessionCache> attachTo(SSL_CTX* context);

    ClientSessionCache(const ClientSessionCache&) = delete;
    ClientSessionCache& operator=(const ClientSessionCache&) = delete;
    ~ClientSessionCache();

    /// Before the handshake of `ssl`, a connection to `serverName` (the name
    /// its certificate is checked against) on `port`: offers the session
    /// last issued for them, if any, and keeps the ones the server issues on
    /// this connection. A session the server does not take costs nothing but
    /// a full handshake.
    void resumeWith(SSL* ssl, const std::string& serverName, std::uint16_t port);

    /// How many servers have a session kept.
    std::size_t size() const;

private:
    struct Key
    {
        std::string serverName;
        std::uint16_t port;
        bool operator==(const Key& other) const { return port == other.port && serverName == other.serverName; }
    };
    struct Entry;
    struct Target;

    ClientSessionCache() = default;
    static int onNewSession(SSL* ssl, SSL_SESSION* session);
    static int targetIndex();
    void keep(const Key& key, const SSL_SESSION* session);

    mutable std::mutex mutex;
    std::list<Entry> entries; // the latest kept first
};

} // namespace detail
} // namespace networking

#endif
