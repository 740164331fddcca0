#ifndef NETWORKING_DETAIL_CLIENT_POOLNAMING_HPP
#define NETWORKING_DETAIL_CLIENT_POOLNAMING_HPP

#include <networking/Tls.hpp>
#include <networking/detail/client/ConnectionPool.hpp>
#include <networking/detail/tls/TlsContexts.hpp>

#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace networking {
namespace detail {

/// How one call names the connections it may take and give back: by
/// endpoint, and over TLS by the name the server's certificate is checked
/// against, as the handshake of a new connection would check it (the
/// context's server name, else the host given to the call, else the address).
class PoolNaming
{
public:
    static PoolNaming plaintext() { return PoolNaming(false, std::string()); }

    /// `host`: the host given to the call, empty for resolved endpoints.
    static PoolNaming overTls(const tls::ClientContext& context, const std::string& host)
    {
        return PoolNaming(true, serverNameToCheck(context, host));
    }

    PoolKey keyFor(const boost::asio::ip::tcp::endpoint& endpoint) const
    {
        if (!tls) {
            return PoolKey{endpoint, std::string()};
        }
        return PoolKey{endpoint, name.empty() ? endpoint.address().to_string() : name};
    }

private:
    PoolNaming(bool tls, std::string name) : tls(tls), name(std::move(name)) {}

    bool tls;
    std::string name; // over TLS; empty: the address of each endpoint
};

} // namespace detail
} // namespace networking

#endif
