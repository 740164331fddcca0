/*
 * Times calls against one or more library servers that live in this process, with connections kept
 * or opened per call. KeptServers owns the servers; its runCallers wraps the threaded callers in
 * hooks that sample the loops' CPU, then adds the servers' own counts to the result. The threaded
 * runs differ in the servers' settings and the caller they make, while the asynchronous one goes
 * through the same steps itself.
 */
#include "KeptLibraryRuns.hpp"

#include "AsyncCallers.hpp"
#include "ConcurrentServerRuns.hpp"
#include "LibraryTlsContexts.hpp"
#include "RawPeers.hpp"
#include "RawTlsPeers.hpp"
#include "ServerCpuHooks.hpp"
#include "Watchdog.hpp"
#include "Wire.hpp"

#include <string>

namespace bench {
namespace {

constexpr auto POLICY = networking::WaitPolicy::backoff;

// The closing quote is part of both endings: for x the name ends in "x, TLS" or in "x".
std::string runName(const char* what, bool tls)
{
    return std::string("kept-connection run \"") + what + (tls ? ", TLS\"" : "\"");
}

} // namespace

KeptServers::KeptServers(int loops, bool tls, bool keepConnections)
    : context(tls ? makeLibraryServerContext() : nullptr) // one context, as one service
{
    // The first server gets port 0 and reports the port it listens on; the next ones are given
    // that port, so they must be made in turn.
    std::uint16_t port = 0;
    for (int i = 0; i < loops; ++i) {
        servers.push_back(
            std::make_unique<LibraryServer>(POLICY, CONCURRENT_EXCHANGES, context, loops > 1, port, keepConnections));
        port = servers.back()->port();
    }
}

std::uint64_t KeptServers::errors() const
{
    std::uint64_t total = 0;
    for (const auto& server : servers) {
        total += server->errors();
    }
    return total;
}

std::uint64_t KeptServers::accepted() const
{
    std::uint64_t total = 0;
    for (const auto& server : servers) {
        total += server->statistics().accepted;
    }
    return total;
}

double KeptServers::loopCpuSeconds() const
{
    double total = 0;
    for (const auto& server : servers) {
        const double seconds = server->loopCpuSeconds();
        // A sum that lacks one loop would pass for a low figure, so one negative answer makes the
        // whole total -1.
        if (seconds < 0) {
            return -1;
        }
        total += seconds;
    }
    return total;
}

RunResult KeptServers::runCallers(const CallerFactory& makeCaller, const KeptPlan& plan)
{
    // Both are handed to the hooks, so they must outlive the run; -1 stands for no reading.
    double serverCpu = -1;
    double before = 0;
    const auto hooks = serverCpuHooks([this] { return loopCpuSeconds(); }, serverCpu, before);
    auto run = bench::runCallers(makeCaller, plan.callers, plan.perCaller, plan.warmupPerCaller, hooks);
    settle();
    run.serverErrors = errors();
    run.serverCpuSeconds = serverCpu;
    // Taken from the servers' totals, so connections opened in the warm-up count too.
    run.connections = std::int64_t(accepted());
    return run;
}

RunResult runRawKeptCallersKeptServers(const KeptPlan& plan, bool tls, int loops)
{
    Watchdog watchdog(runName("raw kept callers, Servers N=64, kept", tls));
    KeptServers servers(loops, tls, true);
    const auto port = servers.port();
    return servers.runCallers(
        [port, tls] {
            return tls ? makeRawKeptTlsCaller(port) : rawKeptCaller(port);
        },
        plan);
}

RunResult runClientKeptServers(const KeptPlan& plan, bool tls, int loops)
{
    Watchdog watchdog(runName("Client, Servers N=64, both kept", tls));
    KeptServers servers(loops, tls, true);
    // One Networking for the Clients of all callers, declared after the servers so that the client
    // side is torn down first.
    networking::Networking clientNet(POLICY);
    const auto clientTls = tls ? makeLibraryClientContext(false) : nullptr;
    const auto port = servers.port();
    return servers.runCallers(
        [&clientNet, &clientTls, port] {
            return makeClientCaller(LibraryClient(clientNet, keptClientOptions(clientTls)), port);
        },
        plan);
}

RunResult runAsyncCallKeptServer(const KeptPlan& plan)
{
    Watchdog watchdog(runName("asyncCall, Server N=64, both kept", false));
    KeptServers servers(1, false, true);
    AsyncRunPlan async;
    async.caller = AsyncCaller::library;
    async.policy = POLICY;
    async.port = servers.port();
    async.expectedPlatoon = PLATOON;
    async.inFlight = plan.callers;
    // The plan is per caller but this run counts calls in total: 16 callers at 1000 each make
    // 16000.
    async.calls = plan.perCaller * std::uint64_t(plan.callers);
    async.warmupCalls = plan.warmupPerCaller * std::uint64_t(plan.callers);
    async.budget = CALL_BUDGET;
    async.keepConnections = true;
    double serverCpu = -1;
    double before = 0;
    const auto hooks = serverCpuHooks([&servers] { return servers.loopCpuSeconds(); }, serverCpu, before);
    Usage usageBefore;
    Usage usageAfter;
    // The loop's CPU is asked for before the first Usage reading and after the last, so that
    // asking is not charged to the calls.
    auto calls = runAsyncCalls(
        async,
        [&] {
            hooks.beforeStart();
            usageBefore = Usage::now();
        },
        [&] {
            usageAfter = Usage::now();
            hooks.between();
        });
    auto run = RunResult::of(
        calls.latenciesUs, calls.failures, calls.finish - calls.start, Usage::between(usageBefore, usageAfter));
    settle();
    run.serverErrors = servers.errors();
    run.serverCpuSeconds = serverCpu;
    run.connections = std::int64_t(servers.accepted());
    return run;
}

RunResult runClientServerPerCall(const KeptPlan& plan, bool tls)
{
    Watchdog watchdog(runName("Client, Server N=64, a connection per call", tls));
    // One server that keeps no connections, so the accepted count grows with the calls rather than
    // with the callers.
    KeptServers servers(1, tls, false);
    networking::Networking clientNet(POLICY);
    const auto clientTls = tls ? makeLibraryClientContext(false) : nullptr;
    const auto port = servers.port();
    return servers.runCallers(
        [&clientNet, &clientTls, port] {
            return makeHostPortCaller(port, clientNet, clientTls);
        },
        plan);
}

} // namespace bench
