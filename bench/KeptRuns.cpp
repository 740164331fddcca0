/*
 * Runs the kept-connection benchmark group by group, prints one table of the results and, if
 * asked, a long run after it. GROUPS says which peer pairs are compared at which number of
 * callers; VARIANTS ties each pair to a run function and to the option that sets its number of
 * calls. For each selected group runKeptSection turns the pairs into closures over a KeptPlan,
 * hands them to runSectionRounds and files the returned rows by transport, callers and pair. The
 * raw run functions own their servers for the length of one run and drive them through runAgainst;
 * the library ones forward to shared helpers.
 */
#include "KeptRuns.hpp"

#include "AllocationCounter.hpp"
#include "KeptLibraryRuns.hpp"
#include "RawPeers.hpp"
#include "RawTlsPeers.hpp"
#include "Report.hpp"
#include "SectionRounds.hpp"
#include "ServerCpuHooks.hpp"
#include "TestCertificates.hpp"
#include "ThreadedCallers.hpp"
#include "Watchdog.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {
namespace {

/// Which of the command line's numbers of calls a run makes: kept rows make
/// many calls a second, those with a new connection per call (over TLS a
/// full handshake each) far fewer.
enum class KeptCalls
{
    kept,       // --kept-calls
    perCall,    // --calls
    tlsPerCall, // --tls-calls
};

// Ties a peer pair to the function that runs it and to the option its call count comes from. The
// function is a plain pointer taking just the plan, so a run that needs more settings gets a small
// wrapper with those fixed.
struct KeptVariant
{
    KeptPeers peers;
    KeptCalls calls;
    RunResult (*run)(const KeptPlan& plan);
};

// Drives `server` with the plan's callers and adds the server's own error count to the result.
// `Server` needs only an errors() member, which lets a single server and a set of epoll servers
// share this code. The server has to stay alive until this returns.
template <typename Server, typename MakeCaller>
RunResult runAgainst(Server& server, const KeptPlan& plan, MakeCaller makeCaller, const RunHooks& hooks = {})
{
    auto run = runCallers(makeCaller, plan.callers, plan.perCaller, plan.warmupPerCaller, hooks);
    settle();
    // Read last, once runCallers has returned and settle() is over: a count taken earlier could
    // miss errors the server records after the callers have their answers.
    run.serverErrors = server.errors();
    return run;
}

RunResult runRawKept(const KeptPlan& plan)
{
    // Declared before the server and so destroyed after it: the watchdog still exists while the
    // server shuts down. The other runs here keep the same order.
    Watchdog watchdog("kept-connection run \"raw kept pair\"");
    RawKeptServer server;
    const auto port = server.port();
    return runAgainst(server, plan, [port] {
        return rawKeptCaller(port);
    });
}

/// Raw kept callers against `loops` epoll servers, sharing one port when
/// there are several.
RunResult runRawKeptEpoll(const KeptPlan& plan, int loops)
{
    Watchdog watchdog("kept-connection run \"raw kept callers, epoll server(s)\"");
    std::vector<std::unique_ptr<RawEpollServer>> servers;
    std::uint16_t port = 0;
    // The first server is given port 0 and reports the port it got; each later one is given that
    // port. Four loops pass (0, true), then (p, true) three times; one loop passes (0, false). The
    // flag goes to the first server too, since sharing a port has to be enabled on every socket
    // involved.
    for (int i = 0; i < loops; ++i) {
        servers.push_back(std::make_unique<RawEpollServer>(port, loops > 1));
        port = servers.back()->port();
    }
    // Makes the servers look like one to runAgainst and to the CPU hooks. It refers to the vector
    // rather than owning it, so `servers` has to stay alive and unchanged during the run.
    struct Servers
    {
        const std::vector<std::unique_ptr<RawEpollServer>>& all;
        std::uint64_t errors() const
        {
            std::uint64_t total = 0;
            for (const auto& server : all) {
                total += server->errors();
            }
            return total;
        }
        double cpuSeconds() const
        {
            double total = 0;
            for (const auto& server : all) {
                const double seconds = server->cpuSeconds();
                // A negative reading means unknown and makes the whole sum unknown, because a
                // total lacking one server would pass for a valid, lower figure: 0.2, -1 and 0.3
                // give -1, not 0.5.
                if (seconds < 0) {
                    return -1;
                }
                total += seconds;
            }
            return total;
        }
    } all{servers};
    // Stays at -1, which the table shows as a dash, unless the hooks store a measured value. It is
    // copied into the result only after runAgainst returns, as the hooks act during the run.
    double serverCpu = -1;
    double before = 0;
    auto hooks = serverCpuHooks([&all] { return all.cpuSeconds(); }, serverCpu, before);
    auto run = runAgainst(all, plan, [port] {
        return rawKeptCaller(port);
    }, hooks);
    run.serverCpuSeconds = serverCpu;
    return run;
}

RunResult runRawKeptOneEpoll(const KeptPlan& plan)
{
    return runRawKeptEpoll(plan, 1);
}

RunResult runRawKeptFourEpoll(const KeptPlan& plan)
{
    return runRawKeptEpoll(plan, KEPT_LOOPS);
}

RunResult runRawPerCall(const KeptPlan& plan)
{
    Watchdog watchdog("kept-connection run \"raw pair, a connection per call\"");
    RawServer server;
    const auto port = server.port();
    return runAgainst(server, plan, [port] {
        return rawCaller(port);
    });
}

RunResult runRawTlsKept(const KeptPlan& plan)
{
    Watchdog watchdog("kept-connection run \"raw kept TLS pair\"");
    RawTlsServer server(RawTickets::off, RawTlsPayload::nineBytes, RawTlsConnections::kept);
    const auto port = server.port();
    auto run = runAgainst(server, plan, [port] {
        return makeRawKeptTlsCaller(port);
    });
    // Read after the callers are done and while the server still exists. With kept connections the
    // count follows the number of connections, not of calls.
    run.handshakes = std::int64_t(server.handshakes().completed);
    return run;
}

RunResult runRawTlsPerCall(const KeptPlan& plan)
{
    Watchdog watchdog("kept-connection run \"raw TLS pair, a handshake per call\"");
    RawTlsServer server;
    const auto port = server.port();
    auto run = runAgainst(server, plan, [port] {
        return makeRawTlsCaller(port);
    });
    run.handshakes = std::int64_t(server.handshakes().completed);
    return run;
}

// This wrapper and those down to runClientServerTlsKept fix the transport (second argument) and
// the number of servers (third), so that each fits KeptVariant::run.
RunResult runRawKeptServerKept(const KeptPlan& plan)
{
    return runRawKeptCallersKeptServers(plan, false, 1);
}

RunResult runRawKeptFourServersKept(const KeptPlan& plan)
{
    return runRawKeptCallersKeptServers(plan, false, KEPT_LOOPS);
}

RunResult runRawTlsKeptServerKept(const KeptPlan& plan)
{
    return runRawKeptCallersKeptServers(plan, true, 1);
}

RunResult runClientServerKept(const KeptPlan& plan)
{
    return runClientKeptServers(plan, false, 1);
}

RunResult runReusePortKept(const KeptPlan& plan)
{
    return runClientKeptServers(plan, false, KEPT_LOOPS);
}

RunResult runClientServerTlsKept(const KeptPlan& plan)
{
    return runClientKeptServers(plan, true, 1);
}

// The two per-call wrappers differ only in the flag that turns TLS on.
RunResult runPlaintextClientServerPerCall(const KeptPlan& plan)
{
    return runClientServerPerCall(plan, false);
}

RunResult runTlsClientServerPerCall(const KeptPlan& plan)
{
    return runClientServerPerCall(plan, true);
}

/// In the order of the rows within a group.
const KeptVariant VARIANTS[] = {
    {KeptPeers::rawKept, KeptCalls::kept, runRawKept},
    {KeptPeers::rawKeptEpoll, KeptCalls::kept, runRawKeptOneEpoll},
    {KeptPeers::rawKeptEpollFour, KeptCalls::kept, runRawKeptFourEpoll},
    {KeptPeers::rawPerCall, KeptCalls::perCall, runRawPerCall},
    {KeptPeers::rawKeptServerKept, KeptCalls::kept, runRawKeptServerKept},
    {KeptPeers::rawKeptFourServersKept, KeptCalls::kept, runRawKeptFourServersKept},
    {KeptPeers::clientServerKept, KeptCalls::kept, runClientServerKept},
    {KeptPeers::clientServerPerCall, KeptCalls::perCall, runPlaintextClientServerPerCall},
    {KeptPeers::asyncCallKept, KeptCalls::kept, runAsyncCallKeptServer},
    {KeptPeers::reusePortKept, KeptCalls::kept, runReusePortKept},
    {KeptPeers::rawTlsKept, KeptCalls::kept, runRawTlsKept},
    {KeptPeers::rawTlsPerCall, KeptCalls::tlsPerCall, runRawTlsPerCall},
    {KeptPeers::rawTlsKeptServerKept, KeptCalls::kept, runRawTlsKeptServerKept},
    {KeptPeers::clientServerTlsKept, KeptCalls::kept, runClientServerTlsKept},
    {KeptPeers::clientServerTlsPerCall, KeptCalls::tlsPerCall, runTlsClientServerPerCall},
};

// Searches the table and returns a reference into it. VARIANTS has static storage, so the closures
// in runKeptSection can hold that reference. An enumerator added to KeptPeers without an entry in
// VARIANTS still compiles and ends in the throw below once a group uses it.
const KeptVariant& variantOf(KeptPeers peers)
{
    for (const auto& variant : VARIANTS) {
        if (variant.peers == peers) {
            return variant;
        }
    }
    throw std::logic_error("kept-connection peers without a variant");
}

/// A group of runs compared with its first, in the same round.
struct KeptGroup
{
    bool tls;
    int callers;
    std::vector<KeptPeers> peers; // the anchor first
};

// These lists have to stay above GROUPS: such objects are initialised in the order of their
// definition within a source file, and GROUPS copies them while it is initialised.
const std::vector<KeptPeers> PLAINTEXT = {KeptPeers::rawKept,
                                          KeptPeers::rawKeptEpoll,
                                          KeptPeers::rawPerCall,
                                          KeptPeers::rawKeptServerKept,
                                          KeptPeers::clientServerKept,
                                          KeptPeers::clientServerPerCall};

const std::vector<KeptPeers> OVER_TLS = {KeptPeers::rawTlsKept,
                                         KeptPeers::rawTlsPerCall,
                                         KeptPeers::rawTlsKeptServerKept,
                                         KeptPeers::clientServerTlsKept,
                                         KeptPeers::clientServerTlsPerCall};

// Takes its list by value, so PLAINTEXT keeps its six peers and only the copy gets a seventh.
// Adding it at the end leaves the anchor first.
std::vector<KeptPeers> withAsync(std::vector<KeptPeers> peers)
{
    peers.push_back(KeptPeers::asyncCallKept);
    return peers;
}

// An entry's position gives its number on the command line, the first being group 1, so inserting
// one in the middle renumbers those after it. Two entries with the same transport and callers
// would overwrite each other's rows for the peers they share, since the row key holds nothing else
// of the group.
const KeptGroup GROUPS[] = {
    {false, 1, PLAINTEXT},
    {false, KEPT_ASYNC_IN_FLIGHT, withAsync(PLAINTEXT)},
    {false,
     KEPT_REUSE_PORT_CALLERS,
     {KeptPeers::rawKeptEpoll,
      KeptPeers::rawKeptEpollFour,
      KeptPeers::rawKeptServerKept,
      KeptPeers::rawKeptFourServersKept,
      KeptPeers::clientServerKept,
      KeptPeers::reusePortKept}},
    {true, 1, OVER_TLS},
    {true, 16, OVER_TLS},
};

// runKeptSection indexes GROUPS up to KEPT_GROUPS - 1: a constant too large would read past the
// end, one too small would silently leave out the last groups.
static_assert(sizeof GROUPS / sizeof GROUPS[0] == KEPT_GROUPS, "--kept-groups numbers every group");

std::uint64_t callsOf(KeptCalls calls, const Options& options)
{
    // Without a default label a compiler's switch warning can name an enumerator left out; the
    // throw below catches a value that matches none.
    switch (calls) {
    case KeptCalls::kept:
        return options.keptCalls;
    case KeptCalls::perCall:
        return options.calls;
    case KeptCalls::tlsPerCall:
        return options.tlsCalls;
    }
    throw std::logic_error("kept-connection calls without a count");
}

// Splits the option's total among the callers. The division drops the remainder: 1000 calls for 16
// callers give 62 timed calls each, 992 in all, and 6 untimed ones each. With fewer calls than
// callers, say 10 for 64, each still makes one timed and one untimed call, so the run makes more
// than was asked. `callers` must not be zero.
KeptPlan planOf(const KeptVariant& variant, int callers, const Options& options)
{
    const auto calls = callsOf(variant.calls, options);
    const auto perCaller = std::max<std::uint64_t>(1, calls / std::uint64_t(callers));
    // At least one untimed call each, so that a kept connection is open before the timing starts.
    return {callers, perCaller, std::max<std::uint64_t>(1, perCaller / 10)};
}

// Turns seconds into a table cell in microseconds: 0.0000123 becomes 12.3, and a negative value,
// which stands for not measured, becomes a dash.
std::string microseconds(double seconds)
{
    return seconds < 0 ? std::string("-") : fixed(seconds * 1e6, 1);
}

// Prints the rows in the map's order: plaintext before TLS, then by callers, then by the order of
// the KeptPeers enumerators.
void printKeptTable(const std::map<KeptRowKey, Row>& rows)
{
    std::printf("| transport | K | peers | calls/s | ratio to anchor | p50 µs | p99 µs | p99 / anchor p99 | CPU µs per "
                "call | of which kernel | CPU per call / anchor | server CPU µs per call | connections accepted | "
                "allocations per call | failed |\n");
    std::printf("|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const auto& [key, row] : rows) {
        // The divisor is at least 1, so a run that recorded no calls does not divide by zero.
        const double allocations = medianOf(row, [](const RunResult& run) {
            return double(run.used.allocations) / double(std::max<std::uint64_t>(run.calls, 1));
        });
        const double connections = medianOf(row, &RunResult::connections);
        // The ratios are empty when the group ran without its anchor; there is no median to take
        // then, so the cell is a dash.
        auto ratio = [](const std::vector<double>& ratios) {
            return ratios.empty() ? std::string("-") : fixed(median(ratios), 2);
        };
        // The fifteen arguments have to match the header's fifteen columns in order. The strings
        // behind the c_str() pointers are temporaries that live until printf returns; a pointer
        // kept beyond this statement would dangle.
        std::printf("| %s | %d | %s | %.0f | %s | %.0f | %.0f | %s | %.1f | %.1f | %s | %s | %s | %s | %llu |\n",
                    key.tls ? "TLS" : "plaintext",
                    key.callers,
                    name(key.peers),
                    medianOf(row, &RunResult::callsPerSecond),
                    ratio(row.throughputRatios).c_str(),
                    medianOf(row, &RunResult::p50Us),
                    medianOf(row, &RunResult::p99Us),
                    ratio(row.p99Ratios).c_str(),
                    medianOf(row, &RunResult::cpuPerCall) * 1e6,
                    medianOf(row, &RunResult::kernelCpuPerCall) * 1e6,
                    ratio(row.cpuRatios).c_str(),
                    microseconds(medianOf(row, &RunResult::serverCpuPerCall)).c_str(),
                    connections < 0 ? "-" : fixed(connections, 0).c_str(),
                    countingAllocations() ? fixed(allocations, 1).c_str() : "n/a",
                    static_cast<unsigned long long>(row.failed()));
    }
}

void printKeptLongRun(const KeptLongRun& longRun)
{
    const auto& run = longRun.run;
    std::printf("\nLong run on kept connections: %d threads, each with its own Client keeping its connection, "
                "against one Server N=64 keeping them, in a process of its own: %llu calls, %.0f calls/s, p50 "
                "%.0f us, p99 %.0f us, %llu failed; the server accepted %llu connections, answered %llu, failed "
                "%llu; the Clients opened %llu, reused %llu, retried %llu. After the warm-up and after the last "
                "call, connections still open:\n\n",
                KEPT_LONG_CALLERS,
                static_cast<unsigned long long>(run.calls),
                run.callsPerSecond(),
                run.p50Us,
                run.p99Us,
                static_cast<unsigned long long>(run.failed()),
                static_cast<unsigned long long>(longRun.serverAccepted),
                static_cast<unsigned long long>(longRun.serverAnswered),
                static_cast<unsigned long long>(longRun.serverFailed),
                static_cast<unsigned long long>(longRun.clientOpened),
                static_cast<unsigned long long>(longRun.clientReused),
                static_cast<unsigned long long>(longRun.clientRetried));
    std::printf("| process | resident KiB at start | at end | descriptors at start | at end |\n");
    std::printf("|---|---:|---:|---:|---:|\n");
    // Prints one process's line, start and end side by side, so growth over the run can be read
    // across.
    auto side = [](const char* what, const ProcessFigures& before, const ProcessFigures& after) {
        std::printf("| %s | %ld | %ld | %d | %d |\n",
                    what,
                    before.residentKiB,
                    after.residentKiB,
                    before.descriptors,
                    after.descriptors);
    };
    side("server", longRun.serverBefore, longRun.serverAfter);
    side("client (this one)", longRun.clientBefore, longRun.clientAfter);
}

} // namespace

KeptResult runKeptSection(const Options& options)
{
    std::printf("\nKept connections: the 9-byte exchange, many calls over each connection. Anchors: a raw "
                "blocking caller per thread that keeps one connection, against a raw server with a thread per "
                "connection that answers request after request (plaintext; over TLS with OpenSSL, one mutual-TLS "
                "1.3 handshake per connection, tickets off), and the same callers against a raw one-thread epoll "
                "server. Beside them, the raw pairs with a new connection per call. Kept rows make %llu timed "
                "calls per run, rows with a connection per call %llu (over TLS %llu), shared by the K callers "
                "after a tenth as many untimed ones (at least one each, which opens the kept connection); %d "
                "round(s); ratios to the group's anchor in the same round, medians over rounds. CPU is the whole "
                "process's, server CPU the server's threads' where a run measures them (the epoll servers' "
                "threads; the library's loop threads, summed). The library's Networkings wait under backoff.\n\n",
                static_cast<unsigned long long>(options.keptCalls),
                static_cast<unsigned long long>(options.calls),
                static_cast<unsigned long long>(options.tlsCalls),
                options.rounds);
    testsupport::TestCertificates::get(); // made before any run is timed
    KeptResult result;
    for (int number = 1; number <= KEPT_GROUPS; ++number) {
        const auto& group = GROUPS[number - 1];
        if (!options.runsKeptGroup(number)) {
            continue;
        }
        // `kept` and `runs` grow in step, so index i means the same peers in both and in the rows
        // that runSectionRounds returns. A pair that is filtered out goes into neither.
        std::vector<KeptPeers> kept;
        std::vector<SectionVariant> runs;
        for (const auto peers : group.peers) {
            if (!options.runsKeptPeers(peers)) {
                continue;
            }
            const auto& variant = variantOf(peers);
            kept.push_back(peers);
            // The plan is copied into the closure. `variant` is itself a reference, so the closure
            // refers to the table entry, which is still there after this iteration ends.
            runs.push_back({name(peers), [&variant, plan = planOf(variant, group.callers, options)] {
                                return variant.run(plan);
                            }});
        }
        // With every peer filtered out, the group runs no rounds and adds no rows.
        if (runs.empty()) {
            continue;
        }
        auto section = runSectionRounds(runs, options.rounds, group.callers);
        result.failures += section.failures;
        for (std::size_t i = 0; i < kept.size(); ++i) {
            auto& row = result.rows[{group.tls, group.callers, kept[i]}] = std::move(section.rows[i]);
            // Without the anchor the first run kept is the reference: ratios
            // are only kept when it is the anchor.
            if (kept.front() != group.peers.front()) {
                // If group 1 runs only rawPerCall and clientServerKept, the front is rawPerCall
                // and not rawKept, so both rows show dashes for their ratios while their absolute
                // figures stay.
                row.throughputRatios.clear();
                row.p99Ratios.clear();
                row.cpuRatios.clear();
            }
        }
    }
    printKeptTable(result.rows);

    if (options.keptLongCalls > 0) {
        // emplace builds the value inside the optional and returns a reference to it, so what is
        // printed is what the caller of this function receives.
        const auto& longRun = result.longRun.emplace(runKeptLong(options));
        result.failures += longRun.failures();
        printKeptLongRun(longRun);
    }
    return result;
}

} // namespace bench
