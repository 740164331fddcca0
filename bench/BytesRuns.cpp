/*
 * Runs the byte-message section group by group and prints its results. For each selected group it
 * works out the number of calls, hands one closure per peer pair to runSectionRounds and files the
 * returned rows under the group and the pair. Each closure calls runPeers, which starts fresh
 * servers for that run and drives them through runAgainst, with hooks that read the servers' CPU
 * time. The optional memory run comes last, and its failures are added to the section's.
 */
#include "BytesRuns.hpp"

#include "AllocationCounter.hpp"
#include "LibraryBytesPeers.hpp"
#include "LibraryTlsContexts.hpp"
#include "RawPeers.hpp"
#include "RawTlsPeers.hpp"
#include "Report.hpp"
#include "SectionRounds.hpp"
#include "TestCertificates.hpp"
#include "ThreadedCallers.hpp"
#include "Watchdog.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {
namespace {

constexpr auto POLICY = networking::WaitPolicy::backoff;
constexpr std::size_t OVERLAPPING_EXCHANGES = 64;
constexpr int REUSE_PORT_LOOPS = 4;

/// What one run of the section is given.
struct BytesPlan
{
    std::size_t payload;
    int callers;
    std::uint64_t perCaller;
    std::uint64_t warmupPerCaller;
};

/// A run's payloads differ from caller to caller, so that an answer that
/// went to the wrong caller fails.
using Seeds = std::shared_ptr<std::atomic<std::uint32_t>>;

Seeds freshSeeds()
{
    // Held by shared_ptr because the caller factories capture it by value: their copies must still
    // draw from one counter. fetch_add returns the old value, so the seeds run 1, 2, 3 and so on.
    return std::make_shared<std::atomic<std::uint32_t>>(1);
}

/// The server's CPU over the timed calls, from `cpuSoFar` read before and
/// after them (-1 when it cannot tell), into `used`.
template <typename CpuSoFar> RunHooks serverCpuHooks(CpuSoFar cpuSoFar, double& used, double& before)
{
    // The hooks keep references to used and before, so the variables passed in must outlive the
    // run that calls them.
    RunHooks hooks;
    hooks.beforeStart = [cpuSoFar, &before] {
        before = cpuSoFar();
    };
    hooks.between = [cpuSoFar, &used, &before] {
        const double after = cpuSoFar();
        // Readings of 1.50 s and 1.85 s give 0.35 s. If either reading is negative the result is
        // -1, since subtracting a failed reading would give a plausible but meaningless number.
        used = before >= 0 && after >= 0 ? after - before : -1;
    };
    return hooks;
}

// Server needs only an errors() method here, so the two raw servers and LibraryBytesServers all
// fit without a common base.
template <typename Server, typename MakeCaller>
RunResult runAgainst(Server& server, const BytesPlan& plan, MakeCaller makeCaller, RunHooks hooks)
{
    auto run = runCallers(makeCaller, plan.callers, plan.perCaller, plan.warmupPerCaller, hooks);
    // A caller can have its answer while the server is still finishing the connection, so the
    // errors are read after settling.
    settle();
    run.serverErrors = server.errors();
    return run;
}

RunResult runRaw(const BytesPlan& plan, bool tls)
{
    Watchdog watchdog(std::string("byte-message run \"raw framed pair") + (tls ? ", TLS\"" : "\""));
    // Stays -1, meaning unknown, unless the second hook stores a difference.
    double serverCpu = -1;
    double before = 0;
    const auto seeds = freshSeeds();
    const auto payload = plan.payload;
    RunResult run;
    if (tls) {
        // The server lives only inside this branch. The hooks refer to it, which holds because
        // runAgainst makes its last use of them before returning.
        RawTlsServer server(RawTickets::off, RawTlsPayload::frame);
        const auto port = server.port();
        auto hooks = serverCpuHooks([&server] { return server.connectionCpuSeconds(); }, serverCpu, before);
        run = runAgainst(server, plan, [port, payload, seeds] {
            return makeRawFramedTlsCaller(port, payload, seeds->fetch_add(1));
        }, hooks);
    } else {
        RawFramedServer server;
        const auto port = server.port();
        auto hooks = serverCpuHooks([&server] { return server.connectionCpuSeconds(); }, serverCpu, before);
        run = runAgainst(server, plan, [port, payload, seeds] {
            return rawFramedCaller(port, payload, seeds->fetch_add(1));
        }, hooks);
    }
    // Copied only now because the hooks write serverCpu while the run is going on.
    run.serverCpuSeconds = serverCpu;
    return run;
}

/// `loops` Servers with `exchanges` each, sharing one port when there are
/// several, each on a Networking of its own.
class LibraryBytesServers
{
public:
    LibraryBytesServers(int loops, std::size_t exchanges, bool tls)
    {
        const auto context = tls ? makeLibraryServerContext() : nullptr; // one context, as one service
        // Port 0 lets the system pick a port for the first server. Each later server is given the
        // port of the one before it, so all of them end up on the same one.
        std::uint16_t port = 0;
        for (int i = 0; i < loops; ++i) {
            // Port sharing has to be requested by every socket on the port, the first included, so
            // the flag depends on the number of loops and not on i.
            servers.push_back(std::make_unique<LibraryBytesServer>(POLICY, exchanges, context, loops > 1, port));
            port = servers.back()->port();
        }
    }

    // Needs at least one loop; front() on an empty vector is undefined.
    std::uint16_t port() const { return servers.front()->port(); }

    std::uint64_t errors() const
    {
        std::uint64_t total = 0;
        for (const auto& server : servers) {
            total += server->errors();
        }
        return total;
    }

    /// Summed over the loops; -1 if one does not answer.
    double loopCpuSeconds() const
    {
        double total = 0;
        for (const auto& server : servers) {
            const double seconds = server->loopCpuSeconds();
            if (seconds < 0) {
                // A sum without this loop would understate the servers' CPU, so the whole total is
                // given up.
                return -1;
            }
            total += seconds;
        }
        return total;
    }

private:
    std::vector<std::unique_ptr<LibraryBytesServer>> servers;
};

RunResult runLibrary(const BytesPlan& plan, int loops, std::size_t exchanges, bool tls)
{
    Watchdog watchdog("byte-message run \"Client, " + std::to_string(loops) + " Server(s) N=" +
                      std::to_string(exchanges) + (tls ? ", TLS\"" : "\""));
    LibraryBytesServers servers(loops, exchanges, tls);
    // Declared after the servers, so it is destroyed before them and the client side goes first.
    networking::Networking clientNet(POLICY);
    const auto clientTls = tls ? makeLibraryClientContext(false) : nullptr;
    double serverCpu = -1;
    double before = 0;
    const auto seeds = freshSeeds();
    const auto port = servers.port();
    const auto payload = plan.payload;
    auto hooks = serverCpuHooks([&servers] { return servers.loopCpuSeconds(); }, serverCpu, before);
    // clientNet and clientTls are captured by reference, so both must stay alive until runAgainst
    // returns. The port, payload and seeds are copies. A null clientTls goes with the plaintext
    // runs.
    auto run = runAgainst(servers, plan, [&clientNet, &clientTls, port, payload, seeds] {
        return makeBytesCaller(port, clientNet, payload, seeds->fetch_add(1), clientTls);
    }, hooks);
    run.serverCpuSeconds = serverCpu;
    return run;
}

RunResult runPeers(BytesPeers peers, const BytesPlan& plan)
{
    // There is no default case, so a compiler that checks enum switches can point out a missing
    // enumerator. A value that matches no case reaches the throw below.
    switch (peers) {
    case BytesPeers::raw:
        return runRaw(plan, false);
    case BytesPeers::clientServer:
        return runLibrary(plan, 1, OVERLAPPING_EXCHANGES, false);
    case BytesPeers::clientDefaultServer:
        return runLibrary(plan, 1, 1, false);
    case BytesPeers::clientReusePort:
        return runLibrary(plan, REUSE_PORT_LOOPS, OVERLAPPING_EXCHANGES, false);
    case BytesPeers::rawTls:
        return runRaw(plan, true);
    case BytesPeers::clientServerTls:
        return runLibrary(plan, 1, OVERLAPPING_EXCHANGES, true);
    }
    throw std::logic_error("byte-message peers without a run");
}

/// A group of runs compared with its first, in the same round.
struct BytesGroup
{
    bool tls;
    std::size_t payload;
    int callers;
    std::vector<BytesPeers> peers; // the anchor first
};

// The position in this table is the group's number on the command line, so moving an entry changes
// what --bytes-groups selects. The transport, payload and callers must differ between groups,
// because rows are keyed by them and the pair: a repeat would overwrite rows of the pairs it
// shares.
const BytesGroup GROUPS[] = {
    {false, BYTES_SMALL_PAYLOAD, 1, {BytesPeers::raw, BytesPeers::clientServer}},
    {false, BYTES_SMALL_PAYLOAD, 16, {BytesPeers::raw, BytesPeers::clientServer}},
    {false, BYTES_LARGE_PAYLOAD, 1, {BytesPeers::raw, BytesPeers::clientServer, BytesPeers::clientDefaultServer}},
    {false, BYTES_LARGE_PAYLOAD, 16, {BytesPeers::raw, BytesPeers::clientServer, BytesPeers::clientReusePort}},
    {true, BYTES_LARGE_PAYLOAD, 1, {BytesPeers::rawTls, BytesPeers::clientServerTls}},
};

// runBytesSection loops up to BYTES_GROUPS, so a smaller constant would skip groups and a larger
// one would read past the table.
static_assert(sizeof GROUPS / sizeof GROUPS[0] == BYTES_GROUPS, "--bytes-groups numbers every group");

std::string payloadName(std::size_t payload)
{
    // 1048576 gives "1 MiB" and 65536 gives "64 KiB". A size that is not a whole number of MiB is
    // shown in KiB, with any remainder dropped: 1572864 gives "1536 KiB".
    return payload % (1024 * 1024) == 0 ? std::to_string(payload / (1024 * 1024)) + " MiB"
                                        : std::to_string(payload / 1024) + " KiB";
}

/// Payload bytes a second, the request's and the response's.
double mibPerSecond(const RunResult& run, std::size_t payload)
{
    // 100 calls a second come to 200 MiB/s at 1 MiB, and to 12.5 MiB/s at 64 KiB.
    return run.callsPerSecond() * 2.0 * double(payload) / (1024.0 * 1024.0);
}

void printBytesTable(const std::map<BytesRowKey, Row>& rows)
{
    // The header, the alignment line and the row format each describe the same 15 columns and must
    // change together.
    std::printf("| transport | payload | K | peers | MiB/s | ratio to anchor | p50 µs | p99 µs | p99 / anchor p99 | "
                "CPU ms per call | of which kernel | CPU per call / anchor | server CPU ms per call | allocations "
                "per call | failed |\n");
    std::printf("|---|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    // The map's order is the order of the rows: plaintext before TLS, then by payload, callers and
    // peers.
    for (const auto& [key, row] : rows) {
        const auto payload = key.payload;
        const double serverCpu = medianOf(row, &RunResult::serverCpuPerCall);
        const double allocations = medianOf(row, [](const RunResult& run) {
            // The minimum of 1 avoids dividing by zero for a run that counted no calls.
            return double(run.used.allocations) / double(std::max<std::uint64_t>(run.calls, 1));
        });
        // One vector can answer for all three, because runBytesSection clears them together when
        // the anchor was left out. The check also keeps median() from being given an empty vector.
        const bool haveRatios = !row.throughputRatios.empty();
        auto ratio = [haveRatios](const std::vector<double>& ratios) {
            return haveRatios ? fixed(median(ratios), 2) : std::string("-");
        };
        // The strings behind the c_str() calls are temporaries that last until printf returns. CPU
        // times are held in seconds, hence the factor of 1000 for milliseconds, and an unknown
        // server CPU prints as "-".
        std::printf("| %s | %s | %d | %s | %.0f | %s | %.0f | %.0f | %s | %.3f | %.3f | %s | %s | %s | %llu |\n",
                    key.tls ? "TLS" : "plaintext",
                    payloadName(payload).c_str(),
                    key.callers,
                    name(key.peers),
                    medianOf(row, [payload](const RunResult& run) { return mibPerSecond(run, payload); }),
                    ratio(row.throughputRatios).c_str(),
                    medianOf(row, &RunResult::p50Us),
                    medianOf(row, &RunResult::p99Us),
                    ratio(row.p99Ratios).c_str(),
                    medianOf(row, &RunResult::cpuPerCall) * 1000,
                    medianOf(row, &RunResult::kernelCpuPerCall) * 1000,
                    ratio(row.cpuRatios).c_str(),
                    serverCpu < 0 ? "-" : fixed(serverCpu * 1000, 3).c_str(),
                    countingAllocations() ? fixed(allocations, 1).c_str() : "n/a",
                    static_cast<unsigned long long>(row.failed()));
    }
}

// The bound already includes the idle size, so it is to be compared with the peak column, not with
// peak minus idle. The last column adds the failures seen by the server to those seen by the
// callers.
void printMemoryPhase(const char* what, const BytesMemoryPhase& phase, const BytesMemory& memory)
{
    std::printf("| %s | %ld | %ld | %ld | %ld | %ld | %zu | %llu | %llu |\n",
                what,
                memory.idleKiB,
                phase.peakKiB,
                phase.peakKiB - memory.idleKiB,
                memory.boundKiB(),
                phase.afterKiB,
                phase.mostInProgress,
                static_cast<unsigned long long>(phase.answered),
                static_cast<unsigned long long>(phase.failed + phase.callsFailed));
}

void printMemory(const BytesMemory& memory)
{
    std::printf("\nMemory: one Server N=64 of Bytes alone in a process of its own, echoing %d exchanges of %s at "
                "once from callers in this one; its peak resident memory (VmHWM, reset just before each phase) "
                "against the bound 1.25 x %d x (request + response) + its resident memory listening, before "
                "any exchange. In progress: the most exchanges the server had between accept and close, "
                "sampled every 200 us.\n\n",
                BYTES_MEMORY_CALLERS,
                payloadName(BYTES_MEMORY_PAYLOAD).c_str(),
                BYTES_MEMORY_CALLERS);
    std::printf("| callers | idle KiB | peak KiB | peak - idle | bound KiB | after KiB | in progress at most | "
                "answered | failed |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    // Prints the number of calls from the run's result, which can differ from --bytes-calls
    // because runBytesMemory divides it among the callers and gives each at least 2.
    printMemoryPhase(formatted("%d Clients (%s), %llu calls one after the other",
                               BYTES_MEMORY_CALLERS,
                               policyName(POLICY),
                               static_cast<unsigned long long>(memory.freeRunningCalls.calls))
                         .c_str(),
                     memory.freeRunning,
                     memory);
    printMemoryPhase(formatted("%d raw callers holding their exchanges on the server at once",
                               BYTES_MEMORY_CALLERS)
                         .c_str(),
                     memory.held,
                     memory);
}

} // namespace

std::uint64_t bytesCallsFor(const Options& options, std::size_t payload)
{
    // With 200 calls at 1 MiB, 64 KiB gets 200 x 16 = 3200 calls, the same number of bytes. The
    // division is an integer one, so a payload above 1 MiB gives 0 and is raised to 1 call; the
    // payload must not be 0.
    return std::max<std::uint64_t>(1, options.bytesCalls * (BYTES_LARGE_PAYLOAD / payload));
}

BytesResult runBytesSection(const Options& options)
{
    // The tenth of untimed calls and both payload sizes are written out in this text, so it has to
    // follow any change to the plan below or to the payload constants.
    std::printf("\nMessages of any length: echo exchanges of networking::message::Bytes (a 4-byte big-endian "
                "length, then the payload; the response the request itself), one new connection per call. "
                "Anchors: a raw blocking client per caller thread and a raw server with a thread per "
                "connection that reads the head, then a buffer of the announced length, and writes it back; "
                "over TLS the same with OpenSSL, every call a full mutual-TLS 1.3 handshake. %llu timed calls "
                "per run at 1 MiB, as many bytes at 64 KiB, shared by the K callers (after a tenth as many "
                "untimed), %d round(s); ratios to the group's anchor in the same round, medians over rounds. "
                "MiB/s counts the payload both ways; CPU is the whole process's, server CPU the server's "
                "threads' (the raw pairs: their connection threads; the library: its loop threads, summed). The "
                "library's Networkings wait under %s.\n\n",
                static_cast<unsigned long long>(options.bytesCalls),
                options.rounds,
                policyName(POLICY));
    BytesResult result;
    if (std::any_of(std::begin(GROUPS), std::end(GROUPS), [](const BytesGroup& group) { return group.tls; })) {
        testsupport::TestCertificates::get(); // made before any run is timed
    }
    for (int number = 1; number <= BYTES_GROUPS; ++number) {
        const auto& group = GROUPS[number - 1];
        if (!options.runsBytesGroup(number)) {
            continue;
        }
        const auto calls = bytesCallsFor(options, group.payload);
        // With --bytes-calls 200, 16 callers at 64 KiB share 3200 calls: 200 timed and 320 / 16 =
        // 20 untimed each. At 1 MiB they make 200 / 16 = 12 timed and 20 / 16 = 1 untimed each, so
        // rounding down leaves 192 timed calls in all. The timed count is at least 1, while the
        // untimed count may be 0.
        const BytesPlan plan{group.payload,
                             group.callers,
                             std::max<std::uint64_t>(1, calls / std::uint64_t(group.callers)),
                             calls / 10 / std::uint64_t(group.callers)};
        // Filled in step with runs, so that kept[i] tells which pair the returned rows[i] belongs
        // to.
        std::vector<BytesPeers> kept;
        std::vector<SectionVariant> runs;
        for (const auto peers : group.peers) {
            if (options.runsBytesPeers(peers)) {
                kept.push_back(peers);
                // Captures copies, because the closure is called after this loop variable is gone.
                runs.push_back({name(peers), [peers, plan] {
                                    return runPeers(peers, plan);
                                }});
            }
        }
        // With no peers selected there is nothing to run, and kept.front() below needs at least
        // one element.
        if (runs.empty()) {
            continue;
        }
        // Without the anchor the first run kept is the reference: ratios
        // are only kept when it is the anchor.
        auto section = runSectionRounds(runs, options.rounds, group.callers);
        result.failures += section.failures;
        for (std::size_t i = 0; i < kept.size(); ++i) {
            auto& row = result.rows[{group.tls, group.payload, group.callers, kept[i]}] = std::move(section.rows[i]);
            // If only client and default are selected in the third group, kept starts with
            // clientServer while the group starts with raw. The ratios would then be relative to
            // the wrong pair, so they are cleared and print as "-"; the absolute figures stay.
            if (kept.front() != group.peers.front()) {
                row.throughputRatios.clear();
                row.p99Ratios.clear();
                row.cpuRatios.clear();
            }
        }
    }
    printBytesTable(result.rows);

    if (options.bytesMemory) {
        // emplace returns a reference to the stored value, so the figures printed are the ones
        // handed back in result.
        const auto& memory = result.memory.emplace(runBytesMemory(options));
        result.failures += memory.failures();
        printMemory(memory);
    }
    return result;
}

} // namespace bench
