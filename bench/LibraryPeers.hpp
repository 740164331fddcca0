#ifndef NETWORKING_BENCH_LIBRARYPEERS_HPP
#define NETWORKING_BENCH_LIBRARYPEERS_HPP

// The library's peers: a Server on a Networking of its own, and the threaded
// Client's two ways of calling. They answer and check as the raw peers do.

#include "Caller.hpp"
#include "PlatoonCreateNetworkService.hpp"

#include <networking/Networking.hpp>
#include <networking/ServiceServer.hpp>
#include <networking/Tls.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace bench {

class LibraryServer
{
public:
    using Server = networking::service::Server<protocol::PlatoonCreateNetworkService>;

    /// `exchanges`: the Server's maxConcurrentExchanges.
    LibraryServer(networking::WaitPolicy policy, std::size_t exchanges);

    /// As above, over TLS when `tls` is set, and with Options::reusePort on
    /// `port` (0: one the system chooses) when `reusePort` is.
    LibraryServer(networking::WaitPolicy policy,
                  std::size_t exchanges,
                  std::shared_ptr<const networking::tls::ServerContext> tls,
                  bool reusePort = false,
                  std::uint16_t port = 0);
    LibraryServer(const LibraryServer&) = delete;
    LibraryServer& operator=(const LibraryServer&) = delete;
    ~LibraryServer();

    std::uint16_t port() const { return listenPort; }
    std::uint64_t errors() const { return failed.load(); }

    /// CPU time of the server's loop thread so far (RUSAGE_THREAD, read on
    /// that thread), or -1 if the loop does not answer within a second.
    double loopCpuSeconds();

private:
    std::atomic<std::uint64_t> failed{0}; // outlives the loop that reports into it
    networking::Networking net;
    Server::Ptr server;
    std::uint16_t listenPort = 0;
};

/// CPU time of `net`'s loop thread so far (RUSAGE_THREAD, read on that
/// thread), or -1 if the loop does not answer within a second.
double loopCpuSeconds(networking::Networking& net);

/// Client::call(endpoints.begin(), ...) over a list resolved here, once.
Caller makeResolvedListCaller(std::uint16_t port, networking::Networking& clientNet);

/// Client::call("127.0.0.1", port, ...), over TLS when `tls` is set.
Caller makeHostPortCaller(std::uint16_t port,
                          networking::Networking& clientNet,
                          std::shared_ptr<const networking::tls::ClientContext> tls = nullptr);

} // namespace bench

#endif
