#ifndef NETWORKING_DETAIL_TLS_TLSCONTEXTS_HPP
#define NETWORKING_DETAIL_TLS_TLSCONTEXTS_HPP

// What the loop side and the caller-thread side need of a TLS context beyond
// its public interface: the Asio context that holds its SSL_CTX (for a peer
// built on boost::asio::ssl::stream), the name a client was configured to
// check, and the sessions it keeps.

#include <networking/Tls.hpp>

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

namespace networking {
namespace detail {

class ClientSessionCache;

class TlsContextAccess
{
public:
    /// Non-const because ssl::stream takes the context so; making a stream
    /// only reads it (SSL_new), which OpenSSL allows on any number of threads.
    static boost::asio::ssl::context& asioContext(const tls::ServerContext& context);
    static boost::asio::ssl::context& asioContext(const tls::ClientContext& context);
    /// ClientOptions::serverName as given; empty when none was.
    static const std::string& configuredServerName(const tls::ClientContext& context);
    /// The sessions the context keeps; null when it resumes none.
    static const std::shared_ptr<ClientSessionCache>& sessions(const tls::ClientContext& context);
};

inline boost::asio::ssl::context& asioContext(const tls::ServerContext& context)
{
    return TlsContextAccess::asioContext(context);
}

inline boost::asio::ssl::context& asioContext(const tls::ClientContext& context)
{
    return TlsContextAccess::asioContext(context);
}

/// The name or address a client checks the server's certificate against:
/// the configured server name when there is one, else `host` (the host given
/// to the call, or the text of the address connected to).
inline std::string serverNameToCheck(const tls::ClientContext& context, const std::string& host)
{
    const auto& configured = TlsContextAccess::configuredServerName(context);
    return configured.empty() ? host : configured;
}

} // namespace detail
} // namespace networking

#endif
