/*
 * Measures library clients against library servers, over TLS or in plaintext, and adds server
 * errors and handshake counts to each result. A TlsMode becomes a server and a client context,
 * both null for plaintext, so the same peers serve every mode. Servers are built first, then the
 * callers run with hooks that take readings around the timed calls. Errors are read after
 * settle(), and handshakes last, from the server context that the run still holds.
 */
#include "LibraryTlsRuns.hpp"

#include "ConcurrentServerRuns.hpp"
#include "HandshakeCounter.hpp"
#include "IdlePeers.hpp"
#include "LibraryPeers.hpp"
#include "LibraryTlsContexts.hpp"
#include "Runs.hpp"
#include "ThreadedCallers.hpp"
#include "Measurement.hpp"
#include "Watchdog.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace bench {
namespace {

constexpr auto backoff = networking::WaitPolicy::backoff;

// Without a server context, the plaintext case, the handshake fields keep their defaults. The
// counts are read once at the end, with no warm-up figure subtracted.
void recordHandshakes(RunResult& run, const std::shared_ptr<const networking::tls::ServerContext>& serverTls)
{
    if (serverTls) {
        const auto counts = handshakeCounts(serverTls->nativeHandle());
        run.handshakes = std::int64_t(counts.completed);
        run.resumedHandshakes = std::int64_t(counts.resumed);
    }
}

// The suffix carries the closing quote, so "asyncCall" in full mode gives: TLS section run
// "asyncCall, TLS".
std::string runName(const char* what, TlsMode mode)
{
    const char* how = mode == TlsMode::plaintext ? ", plaintext\"" : mode == TlsMode::full ? ", TLS\"" : ", TLS resumed\"";
    return std::string("TLS section run \"") + what + how;
}

std::shared_ptr<const networking::tls::ServerContext> serverContextFor(TlsMode mode)
{
    return mode == TlsMode::plaintext ? nullptr : makeLibraryServerContext();
}

std::shared_ptr<const networking::tls::ClientContext> clientContextFor(TlsMode mode)
{
    return mode == TlsMode::plaintext ? nullptr : makeLibraryClientContext(mode == TlsMode::resumed);
}

/// The summed CPU of the servers' loop threads over the timed calls, into
/// `used` (-1 if a loop did not answer).
class LoopCpu
{
public:
    // The servers are borrowed: they must outlive this object and the run that uses its hooks.
    explicit LoopCpu(std::vector<LibraryServer*> servers) : servers(std::move(servers)) {}

    // The hooks hold `this` and a reference to `used`, so both must live until the run is over.
    // Totals of 0.5 s before and 2.0 s after give 1.5 s.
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
            // One silent loop voids the whole sum, because a partial one would pass for a smaller
            // but valid figure.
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
                             TlsMode mode)
{
    networking::Networking clientNet(backoff);
    const auto clientTls = clientContextFor(mode);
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
    // Errors are counted on the servers' loop threads, which can lag behind the callers, so they
    // are read only after this.
    settle();
    for (auto* server : servers) {
        run.serverErrors += server->errors();
    }
    run.serverCpuSeconds = serverCpu;
    return run;
}

} // namespace

RunResult runClientServer(const TlsRunPlan& plan, TlsMode mode, int stalledPeers)
{
    Watchdog watchdog(runName(stalledPeers > 0 ? "Client, Server N=64, stalled peers" : "Client, Server N=64", mode));
    const auto serverTls = serverContextFor(mode);
    LibraryServer server(backoff, CONCURRENT_EXCHANGES, serverTls);
    // Declared after the server so that it is destroyed first, while the port it connects to is
    // still served.
    std::unique_ptr<IdlePeers> stalled;
    if (stalledPeers > 0) {
        stalled = std::make_unique<IdlePeers>(server.port(), stalledPeers);
    }
    auto run = runThreadedCallers(plan, server.port(), {&server}, mode);
    if (stalledPeers > 0) {
        // The server reports each stalled connection it times out, as it
        // should; the good callers' failures still count.
        run.serverErrors = 0;
    }
    recordHandshakes(run, serverTls);
    return run;
}

TlsLongRun runTlsLong(std::uint64_t calls, std::chrono::seconds runLimit)
{
    constexpr int callers = 16;
    // Allowing 200 calls a second on top of the usual limit.
    Watchdog::setLimit(runLimit + std::chrono::seconds(calls / 200));
    // The limit is raised just before this Watchdog is made and put back right after, so that
    // later runs get the usual one. For 200000 calls the allowance is 200000 / 200 = 1000 s.
    Watchdog watchdog(runName("long run, Client, Server N=64", TlsMode::resumed));
    Watchdog::setLimit(runLimit);
    const auto serverTls = serverContextFor(TlsMode::resumed);
    LibraryServer server(backoff, CONCURRENT_EXCHANGES, serverTls);
    networking::Networking clientNet(backoff);
    const auto clientTls = clientContextFor(TlsMode::resumed);
    TlsLongRun result;
    RunHooks hooks;
    hooks.beforeStart = [&result] {
        result.residentBeforeKiB = residentKiB();
        result.descriptorsBefore = openDescriptors();
    };
    hooks.between = [&result] {
        // Descriptors come before memory: the wait for the server to close its last connections
        // also lets it finish that work before the memory reading.
        result.descriptorsAfter = openDescriptorsOnceBackTo(result.descriptorsBefore);
        result.residentAfterKiB = residentKiB();
    };
    const auto port = server.port();
    // Integer division drops the remainder: 1000 calls make 62 for each of the 16 callers, 992 in
    // all, with 62 / 20 = 3 warm-up calls each. Fewer than 16 calls still give every caller one.
    result.run = runCallers(
        [&clientNet, &clientTls, port] {
            return makeHostPortCaller(port, clientNet, clientTls);
        },
        callers,
        std::max<std::uint64_t>(1, calls / callers),
        std::max<std::uint64_t>(1, calls / callers / 20), // a twentieth, to fill the caches first
        hooks);
    settle();
    result.run.serverErrors = server.errors();
    recordHandshakes(result.run, serverTls);
    return result;
}

RunResult runClientReusePortServers(const TlsRunPlan& plan, TlsMode mode)
{
    Watchdog watchdog(runName("Client, 4 Servers with reusePort, N=64", mode));
    const auto serverTls = serverContextFor(mode); // one context, as one service
    std::vector<std::unique_ptr<LibraryServer>> servers;
    std::vector<LibraryServer*> loops;
    std::uint16_t port = 0;
    for (int i = 0; i < TLS_REUSE_PORT_LOOPS; ++i) {
        // The first server passes port 0 and the system chooses; the others are given that number.
        // The first needs reusePort too, since a port can be shared only if every socket on it
        // asks for that.
        servers.push_back(std::make_unique<LibraryServer>(backoff, CONCURRENT_EXCHANGES, serverTls, true, port));
        port = servers.back()->port();
        loops.push_back(servers.back().get());
    }
    auto run = runThreadedCallers(plan, port, loops, mode);
    recordHandshakes(run, serverTls);
    return run;
}

RunResult runAsyncCallServer(const TlsRunPlan& plan, TlsMode mode)
{
    Watchdog watchdog(runName("asyncCall, Server N=64", mode));
    const auto configuration = Configuration::asyncCallServer;
    const auto serverTls = serverContextFor(mode);
    Setup setup(configuration, backoff, CONCURRENT_EXCHANGES, serverTls);
    double serverCpu = -1;
    LoopCpu loops({setup.libraryServer.get()});
    // runAsync takes totals where runCallers takes counts per caller, hence the products: 16
    // callers at 50 calls each become 800 calls with 16 in flight.
    auto run = runAsync(setup,
                        configuration,
                        backoff,
                        plan.callers,
                        plan.perCaller * std::uint64_t(plan.callers),
                        plan.warmupPerCaller * std::uint64_t(plan.callers),
                        loops.hooks(serverCpu),
                        clientContextFor(mode));
    settle();
    run.serverErrors = setup.serverErrors();
    run.serverCpuSeconds = serverCpu;
    recordHandshakes(run, serverTls);
    return run;
}

} // namespace bench
