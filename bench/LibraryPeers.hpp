#ifndef NETWORKING_BENCH_LIBRARYPEERS_HPP
#define NETWORKING_BENCH_LIBRARYPEERS_HPP

// The library's peers: a Server on a Networking of its own, and the threaded
// Client's two ways of calling. They answer and check as the raw peers do.

#include "Caller.hpp"
#include "LoopServer.hpp"
#include "PlatoonCreateNetworkService.hpp"

#include <networking/Networking.hpp>
#include <networking/ServiceClient.hpp>
#include <networking/Tls.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace bench {

/// A Server of the example service that accepts every request.
class LibraryServer : public LoopServer<protocol::PlatoonCreateNetworkService>
{
public:
    /// `exchanges`: the Server's maxConcurrentExchanges.
    LibraryServer(networking::WaitPolicy policy, std::size_t exchanges);

    /// As above, and the rest as LoopServer's constructor says.
    LibraryServer(networking::WaitPolicy policy,
                  std::size_t exchanges,
                  std::shared_ptr<const networking::tls::ServerContext> tls,
                  bool reusePort = false,
                  std::uint16_t port = 0,
                  bool keepConnections = false);
};

/// Client::call(endpoints.begin(), ...) over a list resolved here, once.
Caller makeResolvedListCaller(std::uint16_t port, networking::Networking& clientNet);

/// Client::call("127.0.0.1", port, ...), over TLS when `tls` is set.
Caller makeHostPortCaller(std::uint16_t port,
                          networking::Networking& clientNet,
                          std::shared_ptr<const networking::tls::ClientContext> tls = nullptr);

using LibraryClient = networking::service::Client<protocol::PlatoonCreateNetworkService>;

/// A Client's options with kept connections, over TLS when `tls` is set,
/// with up to `idle` connections waiting per endpoint.
LibraryClient::Options keptClientOptions(std::shared_ptr<const networking::tls::ClientContext> tls,
                                         std::size_t idle = 16);

/// Client::call("127.0.0.1", port, ...) on a copy of `client`, which shares
/// its kept connections.
Caller makeClientCaller(const LibraryClient& client, std::uint16_t port);

} // namespace bench

#endif
