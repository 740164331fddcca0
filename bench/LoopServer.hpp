#ifndef NETWORKING_BENCH_LOOPSERVER_HPP
#define NETWORKING_BENCH_LOOPSERVER_HPP

// What every library server of the benchmark is: a Server on a Networking of
// its own, on 127.0.0.1, that counts the failures it reports and tells the
// CPU time of its loop thread.

#include <networking/Networking.hpp>
#include <networking/ServiceServer.hpp>
#include <networking/Tls.hpp>

#include <boost/system/system_error.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace bench {

/// CPU time of `net`'s loop thread so far (RUSAGE_THREAD, read on that
/// thread), or -1 if the loop does not answer within a second.
double loopCpuSeconds(networking::Networking& net);

template <typename Service> class LoopServer
{
public:
    using Server = networking::service::Server<Service>;

    LoopServer(const LoopServer&) = delete;
    LoopServer& operator=(const LoopServer&) = delete;
    ~LoopServer()
    {
        server->stop();
        server.reset(); // before the Networking goes
    }

    std::uint16_t port() const { return listenPort; }
    std::uint64_t errors() const { return failed.load(); }
    typename Server::Statistics statistics() const { return server->statistics(); }

    /// CPU time of the server's loop thread so far, or -1 (loopCpuSeconds).
    double loopCpuSeconds() { return bench::loopCpuSeconds(net); }

protected:
    /// `answer(request)` makes each response. `exchanges`: the Server's
    /// maxConcurrentExchanges; over TLS when `tls` is set; with
    /// Options::reusePort on `port` (0: one the system chooses) when
    /// `reusePort` is; with Options::keepConnections as `keepConnections` says.
    template <typename Answer>
    LoopServer(networking::WaitPolicy policy,
               std::size_t exchanges,
               std::shared_ptr<const networking::tls::ServerContext> tls,
               bool reusePort,
               std::uint16_t port,
               bool keepConnections,
               Answer answer)
        : net(policy)
    {
        typename Server::Options options;
        options.maxConcurrentExchanges = exchanges;
        options.tls = std::move(tls);
        options.reusePort = reusePort;
        options.keepConnections = keepConnections;
        server = Server::create(net, options);
        server->advertiseService(
            "127.0.0.1",
            port,
            [answer = std::move(answer)](const typename Server::Endpoint&,
                                         const typename Server::RequestMessage& request) {
                return answer(request);
            },
            [this](const boost::system::system_error&) {
                ++failed;
            });
        listenPort = server->localEndpoint().port();
    }

private:
    std::atomic<std::uint64_t> failed{0}; // outlives the loop that reports into it
    networking::Networking net;
    typename Server::Ptr server;
    std::uint16_t listenPort = 0;
};

} // namespace bench

#endif
