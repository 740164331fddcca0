#include "LibraryTlsRuns.hpp"

#include "ConcurrentServerRuns.hpp"
#include "HandshakeCounter.hpp"
#include "LibraryPeers.hpp"
#include "LibraryTlsContexts.hpp"
#include "Runs.hpp"
#include "ThreadedCallers.hpp"
#include "Watchdog.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace bench {
namespace {

constexpr auto backoff = networking::WaitPolicy::backoff;

void recordHandshakes(RunResult& run, const std::shared_ptr<const networking::tls::ServerContext>& serverTls)
{
    if (serverTls) {
        const auto counts = handshakeCounts(serverTls->nativeHandle());
        run.handshakes = std::int64_t(counts.completed);
        run.resumedHandshakes = std::int64_t(counts.resumed);
    }
}

std::string runName(const char* what, bool overTls)
{
    return std::string("TLS section run \"") + what + (overTls ? ", TLS\"" : ", plaintext\"");
}

/// Every connection has ended on the callers' side; lets the servers finish
/// their side before their errors are read.
void settle()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

/// The summed CPU of the servers' loop threads over the timed calls, into
/// `used` (-1 if a loop did not answer).
class LoopCpu
{
public:
    explicit LoopCpu(std::vector<LibraryServer*> servers) : servers(std::move(servers)) {}

    RunHooks hooks(double& used)
    {
        RunHooks hooks;
        hooks.beforeStart = [this] {
            before = total();
        };
        hooks.between = [this, &used] {
            const double after = total();
            used = before >= 0 && after >= 0 ? after - before : -1;
        };
        return hooks;
    }

private:
    double total() const
    {
        double sum = 0;
        for (auto* server : servers) {
            const double seconds = server->loopCpuSeconds();
            if (seconds < 0) {
                return -1;
            }
            sum += seconds;
        }
        return sum;
    }

    std::vector<LibraryServer*> servers;
    double before = -1;
};

/// K threads, each with its own Client on one client Networking and, over
/// TLS, one client context for all of them.
RunResult runThreadedCallers(const TlsRunPlan& plan,
                             std::uint16_t port,
                             std::vector<LibraryServer*> servers,
                             bool overTls)
{
    networking::Networking clientNet(backoff);
    const auto clientTls = overTls ? makeLibraryClientContext() : nullptr;
    double serverCpu = -1;
    LoopCpu loops(servers);
    auto run = runCallers(
        [&clientNet, &clientTls, port] {
            return makeHostPortCaller(port, clientNet, clientTls);
        },
        plan.callers,
        plan.perCaller,
        plan.warmupPerCaller,
        loops.hooks(serverCpu));
    settle();
    for (auto* server : servers) {
        run.serverErrors += server->errors();
    }
    run.serverCpuSeconds = serverCpu;
    return run;
}

} // namespace

RunResult runClientServer(const TlsRunPlan& plan, bool overTls)
{
    Watchdog watchdog(runName("Client, Server N=64", overTls));
    const auto serverTls = overTls ? makeLibraryServerContext() : nullptr;
    LibraryServer server(backoff, CONCURRENT_EXCHANGES, serverTls);
    auto run = runThreadedCallers(plan, server.port(), {&server}, overTls);
    recordHandshakes(run, serverTls);
    return run;
}

RunResult runClientReusePortServers(const TlsRunPlan& plan, bool overTls)
{
    Watchdog watchdog(runName("Client, 4 Servers with reusePort, N=64", overTls));
    const auto serverTls = overTls ? makeLibraryServerContext() : nullptr; // one context, as one service
    std::vector<std::unique_ptr<LibraryServer>> servers;
    std::vector<LibraryServer*> loops;
    std::uint16_t port = 0;
    for (int i = 0; i < TLS_REUSE_PORT_LOOPS; ++i) {
        servers.push_back(std::make_unique<LibraryServer>(backoff, CONCURRENT_EXCHANGES, serverTls, true, port));
        port = servers.back()->port();
        loops.push_back(servers.back().get());
    }
    auto run = runThreadedCallers(plan, port, loops, overTls);
    recordHandshakes(run, serverTls);
    return run;
}

RunResult runAsyncCallServer(const TlsRunPlan& plan, bool overTls)
{
    Watchdog watchdog(runName("asyncCall, Server N=64", overTls));
    const auto configuration = Configuration::asyncCallServer;
    const auto serverTls = overTls ? makeLibraryServerContext() : nullptr;
    Setup setup(configuration, backoff, CONCURRENT_EXCHANGES, serverTls);
    double serverCpu = -1;
    LoopCpu loops({setup.libraryServer.get()});
    auto run = runAsync(setup,
                        configuration,
                        backoff,
                        plan.callers,
                        plan.perCaller * std::uint64_t(plan.callers),
                        plan.warmupPerCaller * std::uint64_t(plan.callers),
                        loops.hooks(serverCpu),
                        overTls ? makeLibraryClientContext() : nullptr);
    settle();
    run.serverErrors = setup.serverErrors();
    run.serverCpuSeconds = serverCpu;
    recordHandshakes(run, serverTls);
    return run;
}

} // namespace bench
