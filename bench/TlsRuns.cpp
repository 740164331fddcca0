/*
 * Runs the TLS section: a table of peer pairs, each with a function that makes one run, is worked
 * through for every K in the options. runTlsSection picks the variants that fit the K, hands them
 * to runSectionRounds, stores the rows under K and peers, and prints the table and the cost of TLS
 * from them before going on to the next K. An optional long run follows. The result gathers rows
 * and failures over all Ks and is the input of printTlsTargets.
 */
#include "TlsRuns.hpp"

#include "ConcurrentServerRuns.hpp"
#include "LibraryTlsRuns.hpp"
#include "RawPeers.hpp"
#include "RawTlsPeers.hpp"
#include "Report.hpp"
#include "SectionRounds.hpp"
#include "TestCertificates.hpp"
#include "ThreadedCallers.hpp"
#include "Watchdog.hpp"

#include <algorithm>
#include <stdexcept>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {
namespace {

// One peer pair: how it is named, where it runs and how one run of it is made. `name` serves both
// as the row's label in the table and in the target lines.
struct TlsVariant
{
    TlsPeers peers;
    const char* name;
    // A pair that is its own twin gets no cost-of-TLS line.
    TlsPeers plaintextTwin; // the same peers without TLS, or itself
    std::vector<int> onlyAt; // the Ks it runs at; empty: every K
    // A plain function taking the plan alone, which is why the small functions below fix tickets,
    // mode or stalled peers for each variant.
    RunResult (*run)(const TlsRunPlan& plan);
};

/// The raw TLS pair: tickets off (the anchor), on but not used, or used.
RunResult runRawTls(const TlsRunPlan& plan, RawTickets tickets, bool resume)
{
    // Declared before the server and so destroyed after it, which keeps the watchdog in place
    // while the server shuts down.
    Watchdog watchdog("TLS run \"raw TLS pair\"");
    RawTlsServer server(tickets);
    // A fresh store per run, shared by its callers, so no session passes from one run to the next.
    // It outlives the callers because runCallers joins them before it returns. Without resumption
    // they get a null pointer instead.
    RawSessionStore store;
    RawSessionStore* sessions = resume ? &store : nullptr;
    const auto port = server.port();
    // Stays negative until the hook below fills it; the printers take a negative figure as not
    // measured.
    double serverCpu = -1;
    RunHooks hooks;
    // Runs after the warm-up and before the clock starts, so that the CPU spent on warm-up
    // connections is not counted.
    hooks.beforeStart = [&server] {
        server.resetConnectionCpu();
    };
    // The last connections' threads may still be closing: a few µs each.
    hooks.between = [&] {
        serverCpu = server.connectionCpuSeconds();
    };
    auto run = runCallers(
        [port, sessions] {
            return makeRawTlsCaller(port, sessions);
        },
        plan.callers,
        plan.perCaller,
        plan.warmupPerCaller,
        hooks);
    // The order counts: the callers are finished, the pause lets the server end its side, and then
    // its errors are read.
    settle();
    run.serverErrors = server.errors();
    // runCallers measures from the callers' side, so what the server counted is added to the
    // result here.
    run.serverCpuSeconds = serverCpu;
    const auto counts = server.handshakes();
    run.handshakes = std::int64_t(counts.completed);
    run.resumedHandshakes = std::int64_t(counts.resumed);
    return run;
}

// The anchor: the server sends no tickets and the client keeps no sessions, so the other rows'
// ratios rest on the plain full handshake.
RunResult runRawTlsPair(const TlsRunPlan& plan)
{
    return runRawTls(plan, RawTickets::off, false);
}

// Tickets are on but no store is given, so against runRawTlsPair this shows what issuing them
// costs.
RunResult runRawTlsTicketsUnused(const TlsRunPlan& plan)
{
    return runRawTls(plan, RawTickets::on, false);
}

// With tickets and a store, a call can resume a session that an earlier call left there.
RunResult runRawTlsResumed(const TlsRunPlan& plan)
{
    return runRawTls(plan, RawTickets::on, true);
}

RunResult runRawPlaintextPair(const TlsRunPlan& plan)
{
    Watchdog watchdog("TLS run \"raw plaintext pair\"");
    RawServer server;
    const auto port = server.port();
    auto run = runCallers(
        [port] {
            return rawCaller(port);
        },
        plan.callers,
        plan.perCaller,
        plan.warmupPerCaller);
    settle();
    run.serverErrors = server.errors();
    return run;
}

RunResult runClientServerTls(const TlsRunPlan& plan)
{
    return runClientServer(plan, TlsMode::full);
}

RunResult runClientServerResumed(const TlsRunPlan& plan)
{
    return runClientServer(plan, TlsMode::resumed);
}

// Differs from runClientServerResumed only in the stalled peers, so the two rows can be compared
// directly.
RunResult runClientServerFlood(const TlsRunPlan& plan)
{
    return runClientServer(plan, TlsMode::resumed, TLS_STALLED_PEERS);
}

RunResult runClientServerPlaintext(const TlsRunPlan& plan)
{
    return runClientServer(plan, TlsMode::plaintext);
}

RunResult runReusePortTls(const TlsRunPlan& plan)
{
    return runClientReusePortServers(plan, TlsMode::full);
}

RunResult runReusePortPlaintext(const TlsRunPlan& plan)
{
    return runClientReusePortServers(plan, TlsMode::plaintext);
}

RunResult runAsyncCallServerTls(const TlsRunPlan& plan)
{
    return runAsyncCallServer(plan, TlsMode::full);
}

RunResult runAsyncCallServerPlaintext(const TlsRunPlan& plan)
{
    return runAsyncCallServer(plan, TlsMode::plaintext);
}

/// In the order of the rows and of each round; the first is the anchor.
const TlsVariant VARIANTS[] = {
    {TlsPeers::rawTls, "raw TLS pair (thread per connection)", TlsPeers::rawPlaintext, {}, runRawTlsPair},
    {TlsPeers::rawTlsTickets,
     "raw TLS pair, server tickets on, none offered",
     TlsPeers::rawPlaintext,
     {},
     runRawTlsTicketsUnused},
    {TlsPeers::rawTlsResumed,
     "raw TLS pair, resuming the latest session",
     TlsPeers::rawPlaintext,
     {},
     runRawTlsResumed},
    {TlsPeers::rawPlaintext, "raw plaintext pair (sequential server)", TlsPeers::rawPlaintext, {}, runRawPlaintextPair},
    {TlsPeers::clientServerTls,
     "Client (backoff), Server N=64, TLS",
     TlsPeers::clientServerPlaintext,
     {},
     runClientServerTls},
    {TlsPeers::clientServerResumed,
     "Client (backoff), Server N=64, TLS, resuming",
     TlsPeers::clientServerPlaintext,
     {1, TLS_FLOOD_CALLERS},
     runClientServerResumed},
    {TlsPeers::clientServerFlood,
     "Client (backoff), Server N=64, TLS, resuming, 16 stalled peers",
     TlsPeers::clientServerPlaintext,
     {TLS_FLOOD_CALLERS},
     runClientServerFlood},
    {TlsPeers::clientServerPlaintext,
     "Client (backoff), Server N=64, plaintext",
     TlsPeers::clientServerPlaintext,
     {},
     runClientServerPlaintext},
    {TlsPeers::reusePortTls,
     "Client (backoff), 4 Servers reusePort N=64, TLS",
     TlsPeers::reusePortPlaintext,
     {TLS_REUSE_PORT_CALLERS},
     runReusePortTls},
    {TlsPeers::reusePortPlaintext,
     "Client (backoff), 4 Servers reusePort N=64, plaintext",
     TlsPeers::reusePortPlaintext,
     {TLS_REUSE_PORT_CALLERS},
     runReusePortPlaintext},
    {TlsPeers::asyncCallServerTls,
     "asyncCall (backoff), 16 in flight, Server N=64, TLS",
     TlsPeers::asyncCallServerPlaintext,
     {TLS_ASYNC_IN_FLIGHT},
     runAsyncCallServerTls},
    {TlsPeers::asyncCallServerPlaintext,
     "asyncCall (backoff), 16 in flight, Server N=64, plaintext",
     TlsPeers::asyncCallServerPlaintext,
     {TLS_ASYNC_IN_FLIGHT},
     runAsyncCallServerPlaintext},
};

// The throw catches an enumerator of TlsPeers that has no entry in VARIANTS. The reference points
// into that static table, so the pointer name() returns stays valid for the whole program.
const TlsVariant& variantOf(TlsPeers peers)
{
    for (const auto& variant : VARIANTS) {
        if (variant.peers == peers) {
            return variant;
        }
    }
    throw std::logic_error("a TLS section's peers without a variant");
}

void printTlsTable(int callers, const std::map<TlsRowKey, Row>& rows)
{
    std::printf("\n| K | peers | calls/s | ratio to raw TLS | p50 µs | p99 µs | p99 / raw TLS p99 | CPU ms per "
                "call | of which kernel | CPU per call / raw TLS | server CPU ms per call | server CPU, cores | resumed | failed "
                "|\n");
    std::printf("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const auto& [key, row] : rows) {
        // The map holds the rows of earlier Ks as well, and those have been printed already.
        if (key.callers != callers) {
            continue;
        }
        const double serverCpu = medianOf(row, &RunResult::serverCpuPerCall);
        const double serverCores = medianOf(row, &RunResult::serverCpuShare);
        const double resumed = medianOf(row, &RunResult::resumedShare);
        // The 14 values follow the 14 columns of the header. Negative server figures and resumed
        // shares print as "-"; the strings from fixed live until the printf call is over, so their
        // c_str() is valid there.
        std::printf("| %d | %s | %.0f | %.2f | %.0f | %.0f | %.2f | %.3f | %.3f | %.2f | %s | %s | %s | %llu |\n",
                    callers,
                    name(key.peers),
                    medianOf(row, &RunResult::callsPerSecond),
                    median(row.throughputRatios),
                    medianOf(row, &RunResult::p50Us),
                    medianOf(row, &RunResult::p99Us),
                    median(row.p99Ratios),
                    medianOf(row, &RunResult::cpuPerCall) * 1000,
                    medianOf(row, &RunResult::kernelCpuPerCall) * 1000,
                    median(row.cpuRatios),
                    serverCpu < 0 ? "-" : fixed(serverCpu * 1000, 3).c_str(),
                    serverCores < 0 ? "-" : fixed(serverCores, 2).c_str(),
                    resumed < 0 ? "-" : fixed(resumed, 2).c_str(),
                    static_cast<unsigned long long>(row.failed()));
    }
}

/// TLS calls/s against plaintext calls/s of the same peers: the median of
/// the per-round ratios.
void printCostOfTls(int callers, const std::map<TlsRowKey, Row>& rows)
{
    for (const auto& [key, tls] : rows) {
        const auto twin = variantOf(key.peers).plaintextTwin;
        const auto found = rows.find({callers, twin});
        // Left out are other Ks, pairs without TLS, which are their own twin, and pairs whose twin
        // did not run at this K.
        if (key.callers != callers || twin == key.peers || found == rows.end()) {
            continue;
        }
        const Row& plain = found->second;
        std::vector<double> throughput;
        std::vector<double> cpu;
        for (std::size_t round = 0; round < std::min(tls.runs.size(), plain.runs.size()); ++round) {
            const auto& with = tls.runs[round];
            const auto& without = plain.runs[round];
            // Both bases are tested together so that the two lists cover the same rounds. For
            // example, 1,000 calls/s against 8,000 gives 0.125, and 1.2 ms CPU against 0.1 ms
            // gives 12.0.
            if (without.callsPerSecond() > 0 && without.cpuPerCall() > 0) {
                throughput.push_back(with.callsPerSecond() / without.callsPerSecond());
                cpu.push_back(with.cpuPerCall() / without.cpuPerCall());
            }
        }
        std::printf("- K=%d, %s: calls/s %.3f x plaintext, CPU per call %.1f x plaintext\n",
                    callers,
                    name(key.peers),
                    median(throughput),
                    median(cpu));
    }
}

} // namespace

const char* name(TlsPeers peers)
{
    return variantOf(peers).name;
}

TlsResult runTlsSection(const Options& options)
{
    std::printf("\nTLS: every call a full mutual-TLS 1.3 handshake (EC P-256 certificates made at start; no "
                "client offers a session, so nothing is resumed: see \"resumed\", the share of the server's "
                "handshakes that resumed one), the same 9-byte request and response, each side's "
                "close_notify, close. %llu timed calls per run shared by the K callers (after %llu untimed), "
                "%d round(s); ratios to the raw TLS pair in the same round, medians over rounds; CPU is the "
                "whole process's, server CPU the server's threads' (the raw pair: its connection threads; the "
                "library: its loop threads), also as cores kept busy over the timed calls.\n",
                static_cast<unsigned long long>(options.tlsCalls),
                static_cast<unsigned long long>(options.tlsWarmup),
                options.rounds);
    testsupport::TestCertificates::get(); // the certificates, made before any run is timed
    TlsResult result;
    for (const int callers : options.tlsKs) {
        std::vector<const TlsVariant*> variants;
        std::vector<SectionVariant> runs;
        // Integer division: 1,000 calls over 16 callers are 62 each, 992 in all. With fewer calls
        // than callers each still makes one; the warm-up has no such floor and can come to 0.
        const TlsRunPlan plan{callers,
                              std::max<std::uint64_t>(1, options.tlsCalls / std::uint64_t(callers)),
                              options.tlsWarmup / std::uint64_t(callers)};
        // `variants` and `runs` grow together, so index i means the same pair in both, and in
        // section.rows below.
        for (const auto& variant : VARIANTS) {
            if (!variant.onlyAt.empty() &&
                std::find(variant.onlyAt.begin(), variant.onlyAt.end(), callers) == variant.onlyAt.end()) {
                continue;
            }
            variants.push_back(&variant);
            // Holding the variant by reference works because VARIANTS is static; the plan is
            // copied, as it belongs to this pass of the loop.
            runs.push_back({variant.name, [&variant, plan] {
                                return variant.run(plan);
                            }});
        }
        auto section = runSectionRounds(runs, options.rounds, callers);
        result.failures += section.failures;
        for (std::size_t i = 0; i < variants.size(); ++i) {
            result.rows[{callers, variants[i]->peers}] = std::move(section.rows[i]);
        }
        printTlsTable(callers, result.rows);
        std::printf("\n");
        printCostOfTls(callers, result.rows);
    }
    if (options.tlsLongCalls > 0) {
        // emplace stores the long run in the result and returns a reference to it, so the line
        // printed below and printTlsTargets work from the same figures.
        const auto& longRun = result.longRun.emplace(runTlsLong(options.tlsLongCalls, options.runLimit));
        result.failures += longRun.run.failed();
        std::printf("\nTLS long run: Client (backoff), 16 callers resuming, Server N=64: %llu calls, %.0f calls/s, "
                    "p99 %.0f us, resumed %.3f of the server's handshakes, %llu failed; resident %ld -> %ld KiB, "
                    "descriptors %d -> %d\n",
                    static_cast<unsigned long long>(longRun.run.calls),
                    longRun.run.callsPerSecond(),
                    longRun.run.p99Us,
                    longRun.run.resumedShare(),
                    static_cast<unsigned long long>(longRun.run.failed()),
                    longRun.residentBeforeKiB,
                    longRun.residentAfterKiB,
                    longRun.descriptorsBefore,
                    longRun.descriptorsAfter);
    }
    return result;
}

} // namespace bench
