/*
 * Compares measured rows with fixed limits and prints them with a verdict. The tables hold the
 * limits; the printing functions look their rows up in the results, take medians over rounds, and
 * build the text and the `met` flag side by side, so that a limit is both shown and applied. Some
 * ratios come ready in the rows, relative to a reference, and others are worked out here. Rows
 * that were not measured are skipped or noted as not run. Nothing is returned or stored, so the
 * printed text is the only result.
 */
#include "Targets.hpp"

#include "Report.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace bench {
namespace {

/// A target on one row: at least `leastRatio` of raw calls/s, p99 at most
/// `mostP99` times raw, CPU per call at most `mostCpu` times raw (0: none).
struct Target
{
    networking::WaitPolicy policy;
    int callers;
    Configuration configuration;
    double leastRatio;
    double mostP99;
    double mostCpu;
};

constexpr auto spin = networking::WaitPolicy::spin;
constexpr auto backoff = networking::WaitPolicy::backoff;

// The order here is the printing order. {spin, 4, clientServer, 0.9, 2, 0} asks, with four callers
// under spin, for 0.9 of the reference's calls/s and a p99 of at most twice its own, and sets no
// limit on CPU. The first figure is always checked, so a 0 there would print a limit that any row
// meets.
const Target TARGETS[] = {
    {spin, 1, Configuration::resolvedListClientRawServer, 1.0, 1.5, 0},
    {spin, 1, Configuration::clientServer, 1.0, 1.5, 0},
    {spin, 1, Configuration::hostPortClientRawServer, 0.85, 0, 0},
    {spin, 1, Configuration::rawClientServer, 0.9, 0, 0},
    {spin, 4, Configuration::resolvedListClientRawServer, 0.9, 2, 0},
    {spin, 4, Configuration::clientServer, 0.9, 2, 0},
    {spin, 8, Configuration::resolvedListClientRawServer, 0.7, 3, 0},
    {spin, 8, Configuration::clientServer, 0.7, 3, 0},
    {backoff, 1, Configuration::resolvedListClientRawServer, 0.8, 1.5, 1.5},
    {backoff, 1, Configuration::clientServer, 0.8, 1.5, 1.5},
    {backoff, 16, Configuration::resolvedListClientRawServer, 0.7, 3, 2},
    {backoff, 16, Configuration::clientServer, 0.7, 3, 2},
    // The same as for Client and Server, for a server whose exchanges overlap.
    {spin, 1, Configuration::clientOverlappingServer, 1.0, 1.5, 0},
    {spin, 4, Configuration::clientOverlappingServer, 0.9, 2, 0},
    {spin, 8, Configuration::clientOverlappingServer, 0.7, 3, 0},
    {backoff, 1, Configuration::clientOverlappingServer, 0.8, 1.5, 1.5},
    {backoff, 16, Configuration::clientOverlappingServer, 0.7, 3, 2},
    // The asynchronous client, 16 calls in flight from one thread.
    {spin, 16, Configuration::asyncCallRawServer, 0.9, 1.5, 1.0},
    {backoff, 16, Configuration::asyncCallRawServer, 0.9, 1.5, 1.0},
};

/// A target of the TLS section, on one row: 0 where a figure has none.
struct TlsTarget
{
    int callers;
    TlsPeers peers;
    double leastRatio;
    double mostP99;
    double mostCpu;
};

// Unlike in TARGETS, 0 stands for no limit in the first figure too. A row of three zeros is still
// printed, with "reported" in place of a verdict.
const TlsTarget TLS_TARGETS[] = {
    {1, TlsPeers::clientServerTls, 0.9, 1.5, 1.2},
    {4, TlsPeers::clientServerTls, 0, 0, 1.2},
    {16, TlsPeers::clientServerTls, 0, 0, 1.2},
    // Several loops share the server's handshakes: reported, not held.
    {TLS_REUSE_PORT_CALLERS, TlsPeers::reusePortTls, 0, 0, 0},
    // One thread carries the client's handshakes: its calls/s are reported, not held.
    {TLS_ASYNC_IN_FLIGHT, TlsPeers::asyncCallServerTls, 0, 0, 1.2},
};

/// A target of the byte-message section, on one row: 0 where a figure has none.
struct BytesTarget
{
    BytesRowKey row;
    double leastRatio; // of the anchor's payload bytes a second
    double mostCpu;    // times the anchor's CPU per call
};

// The key is TLS or not, payload, callers and peers, and must match a measured row, else the line
// says "not run". The ratio always applies, CPU only where its limit is above 0.
const BytesTarget BYTES_TARGETS[] = {
    {{false, BYTES_SMALL_PAYLOAD, 1, BytesPeers::clientServer}, 0.9, 1.2},
    {{false, BYTES_SMALL_PAYLOAD, 16, BytesPeers::clientServer}, 0.9, 1.2},
    {{false, BYTES_LARGE_PAYLOAD, 1, BytesPeers::clientServer}, 0.9, 1.2},
    {{false, BYTES_LARGE_PAYLOAD, 16, BytesPeers::clientServer}, 0.9, 1.2},
    {{true, BYTES_LARGE_PAYLOAD, 1, BytesPeers::clientServerTls}, 0.9, 1.2},
    {{false, BYTES_LARGE_PAYLOAD, 1, BytesPeers::clientDefaultServer}, 0.9, 0},
};

/// The median over rounds of `figure` of `row` over that of `reference` in
/// the same round; -1 without rounds to compare.
template <typename Figure> double perRoundRatio(const Row& row, const Row& reference, Figure figure)
{
    // Pairs round with round, so that what slows a whole round weighs on both figures and largely
    // cancels. 90, 80 and 99 over 100, 100 and 90 give 0.9, 0.8 and 1.1, median 0.9.
    std::vector<double> ratios;
    for (std::size_t round = 0; round < std::min(row.runs.size(), reference.runs.size()); ++round) {
        // std::invoke takes a pointer to a data member as well as one to a member function or
        // another callable.
        const double base = std::invoke(figure, reference.runs[round]);
        // A round whose reference is 0 drops out, as there is nothing to divide by.
        if (base > 0) {
            ratios.push_back(std::invoke(figure, row.runs[round]) / base);
        }
    }
    return ratios.empty() ? -1 : median(ratios);
}

/// Where the asynchronous client is held against the plain Asio one.
constexpr int ASYNC_ANCHOR_CALLERS = 16;

} // namespace

void printTargets(const std::map<RowKey, Row>& rows)
{
    std::printf("\nTargets (medians of the per-round ratios to configuration %d):\n\n", label(BASELINE));
    for (const auto& target : TARGETS) {
        const auto found = rows.find(rowKey(target.callers, target.configuration, target.policy));
        // Passed over without a line, unlike in the TLS and byte-message parts, which print "not
        // run".
        if (found == rows.end() || found->second.throughputRatios.empty()) {
            continue;
        }
        const auto& row = found->second;
        // Three separate medians: each may come from a different round.
        const double ratio = median(row.throughputRatios);
        const double p99 = median(row.p99Ratios);
        const double cpu = median(row.cpuRatios);
        // `met` starts from the throughput limit, and the others can only lower it. Under limits
        // of 0.9, 2 and 0, medians of 0.95 and 2.1 miss on p99 alone, and CPU is not printed.
        bool met = ratio >= target.leastRatio;
        std::string text = "calls/s " + fixed(ratio, 2) + " (>= " + fixed(target.leastRatio, 2) + ")";
        if (target.mostP99 > 0) {
            met = met && p99 <= target.mostP99;
            text += ", p99 " + fixed(p99, 2) + " (<= " + fixed(target.mostP99, 1) + ")";
        }
        if (target.mostCpu > 0) {
            met = met && cpu <= target.mostCpu;
            text += ", CPU per call " + fixed(cpu, 2) + " (<= " + fixed(target.mostCpu, 1) + ")";
        }
        std::printf("- %s, K=%d, configuration %d: %s: %s\n",
                    policyName(target.policy),
                    target.callers,
                    label(target.configuration),
                    text.c_str(),
                    status(met));
    }
}

void printAsyncTargets(const std::map<RowKey, Row>& rows, const Options& options)
{
    const auto anchor = Configuration::plainAsioRawServer;
    const auto library = Configuration::asyncCallRawServer;
    // The anchor is looked up under spin alone and then serves for each policy in the loop; the
    // number of callers is the same on both sides.
    const auto plain = rows.find(rowKey(ASYNC_ANCHOR_CALLERS, anchor, spin));
    for (auto policy : options.policies) {
        const auto async = rows.find(rowKey(ASYNC_ANCHOR_CALLERS, library, policy));
        if (async == rows.end() || plain == rows.end()) {
            continue;
        }
        const auto& row = async->second;
        // A quotient of two medians, where printTargets takes the median of per-round ratios.
        // Rounds are not paired here, so the two rows may have different numbers of runs.
        auto toPlain = [&](auto figure) {
            return medianOf(row, figure) / medianOf(plain->second, figure);
        };
        const double throughput = toPlain(&RunResult::callsPerSecond);
        const double p99 = toPlain(&RunResult::p99Us);
        const double cpu = toPlain(&RunResult::cpuPerCall);
        std::printf("- %s, K=%d, configuration %d to the plain Asio client (%d): calls/s %.2f (>= 0.90), p99 "
                    "%.2f (<= 1.1), CPU per call %.2f (<= 1.1): %s\n",
                    policyName(policy),
                    ASYNC_ANCHOR_CALLERS,
                    label(library),
                    label(anchor),
                    throughput,
                    p99,
                    cpu,
                    status(throughput >= 0.9 && p99 <= 1.1 && cpu <= 1.1));
    }
    // A second list: the asynchronous rows whose number of callers is among the options' asyncKs,
    // in the map's order. The share of raw calls/s is shown for information; the verdict asks only
    // that no call failed.
    for (const auto& [key, row] : rows) {
        const bool manyInFlight =
            std::find(options.asyncKs.begin(), options.asyncKs.end(), key.callers) != options.asyncKs.end();
        if (!isAsync(key.configuration) || !manyInFlight || row.throughputRatios.empty()) {
            continue;
        }
        const auto failed = row.failed();
        std::printf("- %s, K=%d, configuration %d: %.0f calls/s (%.2f of raw), %llu failed: %s\n",
                    policyNameOf(key),
                    key.callers,
                    label(key.configuration),
                    medianOf(row, &RunResult::callsPerSecond),
                    median(row.throughputRatios),
                    static_cast<unsigned long long>(failed),
                    status(failed == 0));
    }
}

namespace {

// Null both for a row that is not there and for one without runs, so callers need one test. The
// pointer leads into `result` and is good only as long as that is.
const Row* rowOf(const TlsResult& result, int callers, TlsPeers peers)
{
    const auto found = result.rows.find({callers, peers});
    return found == result.rows.end() || found->second.runs.empty() ? nullptr : &found->second;
}

/// The gain of resumption (resumed calls/s over full calls/s, per round)
/// against the raw pair's, CPU per resumed call against a full one, and the
/// good callers' rate beside stalled peers against the rate without them.
void printResumptionTargets(const TlsResult& result)
{
    for (const int callers : {1, TLS_FLOOD_CALLERS}) {
        const Row* resumed = rowOf(result, callers, TlsPeers::clientServerResumed);
        const Row* full = rowOf(result, callers, TlsPeers::clientServerTls);
        const Row* rawResumed = rowOf(result, callers, TlsPeers::rawTlsResumed);
        const Row* rawFull = rowOf(result, callers, TlsPeers::rawTlsTickets);
        // All four rows are needed, as the library's gain is itself compared with the raw pair's
        // gain.
        if (resumed == nullptr || full == nullptr || rawResumed == nullptr || rawFull == nullptr) {
            std::printf("- K=%d, resumption: not run\n", callers);
            continue;
        }
        // Resumed over full: 3000 calls/s over 1000 is a gain of 3; if the raw pair gains 3.2, the
        // share is 0.94 and meets 0.90. The speed as such is not judged here, only how much of the
        // raw gain is kept.
        const double gain = perRoundRatio(*resumed, *full, &RunResult::callsPerSecond);
        const double rawGain = perRoundRatio(*rawResumed, *rawFull, &RunResult::callsPerSecond);
        // Lower is better here: 0.5 means that a resumed call takes half the CPU of a full one.
        // Only this ratio has a limit; the raw pair's is printed beside it.
        const double cpu = perRoundRatio(*resumed, *full, &RunResult::cpuPerCall);
        const double rawCpu = perRoundRatio(*rawResumed, *rawFull, &RunResult::cpuPerCall);
        std::printf("- K=%d, resumption: gain %.2f (raw pair %.2f), %.2f of the raw gain (>= 0.90); CPU per resumed "
                    "call %.2f of a full one (<= 0.60; raw pair %.2f); resumed %.2f of the server's handshakes: %s\n",
                    callers,
                    gain,
                    rawGain,
                    gain / rawGain,
                    cpu,
                    rawCpu,
                    medianOf(*resumed, &RunResult::resumedShare),
                    status(gain / rawGain >= 0.9 && cpu <= 0.6));
    }
    // The calm row is the resumed one already used above, looked up with the same number of
    // callers as the flood row.
    const Row* flood = rowOf(result, TLS_FLOOD_CALLERS, TlsPeers::clientServerFlood);
    const Row* calm = rowOf(result, TLS_FLOOD_CALLERS, TlsPeers::clientServerResumed);
    if (flood == nullptr || calm == nullptr) {
        std::printf("- K=%d, %d stalled peers: not run\n", TLS_FLOOD_CALLERS, TLS_STALLED_PEERS);
    } else {
        const double rate = perRoundRatio(*flood, *calm, &RunResult::callsPerSecond);
        std::printf("- K=%d good callers beside %d stalled peers, N=64: %.2f of the rate without them (>= 0.80), "
                    "%llu good calls failed: %s\n",
                    TLS_FLOOD_CALLERS,
                    TLS_STALLED_PEERS,
                    rate,
                    static_cast<unsigned long long>(flood->failed()),
                    status(rate >= 0.8 && flood->failed() == 0));
    }
    // Entered only if there was a long run; otherwise nothing is printed for it.
    if (const auto& longRun = result.longRun) {
        // Signed, as either figure may also shrink, and printed with its sign. From 51200 to 51900
        // KiB is +700, still under 1024.
        const long grown = longRun->residentAfterKiB - longRun->residentBeforeKiB;
        const int more = longRun->descriptorsAfter - longRun->descriptorsBefore;
        // Flat as the other long runs count it: under 1 MiB, not one descriptor more.
        const bool flat = grown < 1024 && more <= 0 && longRun->run.failed() == 0;
        std::printf("- TLS long run, %llu calls resuming: resident %+ld KiB (< 1024), descriptors %+d (<= 0), %llu failed: %s\n",
                    static_cast<unsigned long long>(longRun->run.calls),
                    grown,
                    more,
                    static_cast<unsigned long long>(longRun->run.failed()),
                    status(flat));
    }
}

} // namespace

void printTlsTargets(const TlsResult& result)
{
    std::printf("\nTLS targets (medians of the per-round ratios to the raw TLS pair):\n\n");
    for (const auto& target : TLS_TARGETS) {
        const auto found = result.rows.find({target.callers, target.peers});
        if (found == result.rows.end() || found->second.throughputRatios.empty()) {
            std::printf("- K=%d, %s: not run\n", target.callers, name(target.peers));
            continue;
        }
        const auto& row = found->second;
        const double ratio = median(row.throughputRatios);
        const double p99 = median(row.p99Ratios);
        const double cpu = median(row.cpuRatios);
        // Starts true, since a row may have no limit at all; each limit above 0 can only lower it.
        // The three ratios are printed in any case, a limit only where there is one.
        bool met = true;
        std::string text = "calls/s " + fixed(ratio, 2);
        if (target.leastRatio > 0) {
            met = met && ratio >= target.leastRatio;
            text += " (>= " + fixed(target.leastRatio, 2) + ")";
        }
        text += ", p99 " + fixed(p99, 2);
        if (target.mostP99 > 0) {
            met = met && p99 <= target.mostP99;
            text += " (<= " + fixed(target.mostP99, 1) + ")";
        }
        text += ", CPU per call " + fixed(cpu, 2);
        if (target.mostCpu > 0) {
            met = met && cpu <= target.mostCpu;
            text += " (<= " + fixed(target.mostCpu, 1) + ")";
        }
        // Shown only when it is not negative. The factor turns seconds into milliseconds: 0.00005
        // s per call is 0.05 ms.
        const double serverCpu = medianOf(row, &RunResult::serverCpuPerCall);
        if (serverCpu >= 0) {
            text += ", server loop(s) " + fixed(serverCpu * 1000, 3) + " ms CPU per call, " +
                    fixed(medianOf(row, &RunResult::serverCpuShare), 2) + " cores busy";
        }
        // The library's server sends session tickets, which the anchor does
        // not: the same figures against the raw pair that sends them too.
        const auto withTickets = result.rows.find({target.callers, TlsPeers::rawTlsTickets});
        // Information only: `met` is not touched, and without that row the text just ends earlier.
        if (withTickets != result.rows.end()) {
            text += "; to the raw pair with tickets on: calls/s " +
                    fixed(perRoundRatio(row, withTickets->second, &RunResult::callsPerSecond), 2) + ", CPU per call " +
                    fixed(perRoundRatio(row, withTickets->second, &RunResult::cpuPerCall), 2);
        }
        // Tells a row that met its limits from one that had none, where `met` is true for lack of
        // any test.
        const bool held = target.leastRatio > 0 || target.mostP99 > 0 || target.mostCpu > 0;
        std::printf("- K=%d, %s: %s: %s\n",
                    target.callers,
                    name(target.peers),
                    text.c_str(),
                    held ? status(met) : "reported");
    }
    printResumptionTargets(result);
}

} // namespace bench

namespace bench {

void printBytesTargets(const BytesResult& result)
{
    std::printf("\nByte-message targets (medians of the per-round ratios to the anchor of the row's group):\n\n");
    for (const auto& target : BYTES_TARGETS) {
        const auto& key = target.row;
        const std::string what = formatted("%s, %zu KiB, K=%d, %s",
                                           key.tls ? "TLS" : "plaintext",
                                           key.payload / 1024,
                                           key.callers,
                                           name(key.peers));
        const auto found = result.rows.find(key);
        if (found == result.rows.end() || found->second.throughputRatios.empty()) {
            std::printf("- %s: not run\n", what.c_str());
            continue;
        }
        const auto& row = found->second;
        const double ratio = median(row.throughputRatios);
        const double cpu = median(row.cpuRatios);
        // Here one failed call misses the target however good the ratio is. The p99 below is
        // printed without a limit.
        bool met = ratio >= target.leastRatio && row.failed() == 0;
        std::string text = "bytes/s " + fixed(ratio, 2) + " (>= " + fixed(target.leastRatio, 2) + "), p99 " +
                           fixed(median(row.p99Ratios), 2) + ", CPU per call " + fixed(cpu, 2);
        if (target.mostCpu > 0) {
            met = met && cpu <= target.mostCpu;
            text += " (<= " + fixed(target.mostCpu, 1) + ")";
        }
        text += ", " + std::to_string(row.failed()) + " failed";
        std::printf("- %s: %s: %s\n", what.c_str(), text.c_str(), status(met));
    }
    if (const auto& memory = result.memory) {
        auto phase = [&](const char* what, const BytesMemoryPhase& figures) {
            // A negative peak misses instead of passing as a small one, and so does a failure in
            // either of the two counts.
            const bool met = figures.peakKiB >= 0 && figures.peakKiB <= memory->boundKiB() &&
                             figures.failed + figures.callsFailed == 0;
            // Peak and bound are also shown relative to idle: idle 20000, peak 52000 and bound
            // 60000 KiB give +32000 and +40000. The verdict uses the absolute values.
            std::printf("- %d exchanges of %zu KiB on one Server N=64, %s: peak resident %ld KiB <= %ld KiB (%+ld "
                        "over idle, the bound %+ld), %zu in progress at most: %s\n",
                        BYTES_MEMORY_CALLERS,
                        BYTES_MEMORY_PAYLOAD / 1024,
                        what,
                        figures.peakKiB,
                        memory->boundKiB(),
                        figures.peakKiB - memory->idleKiB,
                        memory->boundKiB() - memory->idleKiB,
                        figures.mostInProgress,
                        status(met));
        };
        // The same bound holds for both phases, and each gets a verdict of its own.
        phase("Clients one call after the other", memory->freeRunning);
        phase("held at once", memory->held);
    }
}

} // namespace bench
