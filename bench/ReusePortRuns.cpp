/*
 * Measures how throughput grows when several servers listen on one port. variants() lists the raw
 * single-thread baseline, then the raw servers and then the library servers, one for each thread
 * count. runReusePort wraps each variant in a closure that builds fresh servers, and runAgainst
 * drives them with the raw callers and collects their errors. runSectionRounds repeats the
 * closures and returns the rows in the same order. The gains printed at the end find their rows by
 * position, so that order and the row arithmetic must change together.
 */
#include "ReusePortRuns.hpp"

#include "ConcurrentServerRuns.hpp"
#include "LibraryPeers.hpp"
#include "RawPeers.hpp"
#include "Report.hpp"
#include "SectionRounds.hpp"
#include "ThreadedCallers.hpp"
#include "Watchdog.hpp"

#include <networking/Networking.hpp>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace bench {
namespace {

// The gain lines follow this array's length, but the L=4 target reads fixed positions, so 4 has to
// stay the third entry.
constexpr int THREAD_COUNTS[] = {1, 2, 4, 8};

/// L servers on one port (SO_REUSEPORT), each with its own listening
/// socket and thread or Networking; `make(port)` makes one on `port`, 0 for
/// the first.
template <typename Server> class SharedPortServers
{
public:
    // The first server gets port 0, so the system picks a free port. Its port() then goes to the
    // others: if the first lands on 40000, the second and third are made with 40000.
    template <typename Make> SharedPortServers(int count, Make make)
    {
        for (int i = 0; i < count; ++i) {
            servers.push_back(make(listenPort));
            listenPort = servers.back()->port();
        }
    }

    std::uint16_t port() const { return listenPort; }

    // Sums over the servers, because the callers' connections are spread among them and each
    // server counts only its own errors.
    std::uint64_t errors() const
    {
        std::uint64_t total = 0;
        for (const auto& server : servers) {
            total += server->errors();
        }
        return total;
    }

private:
    std::vector<std::unique_ptr<Server>> servers;
    std::uint16_t listenPort = 0;
};

// `Servers` needs only port() and errors(), so a lone RawServer and a SharedPortServers both fit.
template <typename Servers>
RunResult runAgainst(const std::string& what, Servers& servers, std::uint64_t perCaller, std::uint64_t warmup)
{
    Watchdog watchdog("reuse-port run \"" + what + "\"");
    const auto port = servers.port();
    auto run = runCallers(
        [port] {
            return rawCaller(port);
        },
        REUSE_PORT_CALLERS,
        perCaller,
        warmup);
    // The error count is read after the callers have finished and settle() has returned, while the
    // servers still exist.
    settle();
    run.serverErrors = servers.errors();
    return run;
}

struct Variant
{
    std::string name;
    int threads; // 0: the raw single-thread server
    bool library;
};

std::vector<Variant> variants()
{
    std::vector<Variant> all{{"raw server, 1 thread", 0, false}};
    for (const int threads : THREAD_COUNTS) {
        all.push_back({"raw, " + std::to_string(threads) + " SO_REUSEPORT thread(s)", threads, false});
    }
    for (const int threads : THREAD_COUNTS) {
        all.push_back({std::to_string(threads) + " Server(s), reusePort, N=64", threads, true});
    }
    return all;
}

} // namespace

std::uint64_t runReusePort(const Options& options)
{
    const auto policy = options.policies.front();
    // Rounds down, but to no less than one call each: 1000 calls over 64 callers give 15 each, so
    // 960 are timed, and 960 is the figure the heading prints. The warm-up has no such minimum and
    // may come to 0.
    const auto perCaller = std::max<std::uint64_t>(1, options.calls / REUSE_PORT_CALLERS);
    const auto warmup = options.warmup / REUSE_PORT_CALLERS;
    // Must outlive `section` and `table`, which keep pointers into these names rather than copies.
    const auto all = variants();
    std::vector<SectionVariant> section;
    for (const auto& variant : all) {
        // The closure copies the variant and the call counts. Its servers are locals, so they are
        // gone before the next variant starts.
        section.push_back({variant.name.c_str(), [=] {
                               if (variant.threads == 0) {
                                   RawServer raw;
                                   return runAgainst(variant.name, raw, perCaller, warmup);
                               }
                               if (!variant.library) {
                                   SharedPortServers<RawServer> raw(variant.threads, [](std::uint16_t port) {
                                       return std::make_unique<RawServer>(port, true);
                                   });
                                   return runAgainst(variant.name, raw, perCaller, warmup);
                               }
                               SharedPortServers<LibraryServer> servers(
                                   variant.threads, [policy](std::uint16_t port) {
                                       return std::make_unique<LibraryServer>(
                                           policy, CONCURRENT_EXCHANGES, nullptr, true, port);
                                   });
                               return runAgainst(variant.name, servers, perCaller, warmup);
                           }});
    }
    const auto result = runSectionRounds(section, options.rounds, REUSE_PORT_CALLERS);

    std::printf("\nServers sharing one port (SO_REUSEPORT), %d raw callers, %s, %u cores, %llu timed calls per "
                "run, %d round(s); ratios to the raw single-thread server in the same round, medians over "
                "rounds.\n\n",
                REUSE_PORT_CALLERS,
                policyName(policy),
                std::thread::hardware_concurrency(),
                static_cast<unsigned long long>(perCaller * REUSE_PORT_CALLERS),
                options.rounds);
    std::vector<NamedRow> table;
    for (std::size_t i = 0; i < section.size(); ++i) {
        table.push_back({section[i].name, &result.rows[i]});
    }
    printServerTable(table);

    // Rows: 0 the baseline, 1..4 raw L threads, 5..8 library L servers.
    constexpr std::size_t COUNTS = sizeof THREAD_COUNTS / sizeof THREAD_COUNTS[0];
    // Median over the rounds of a row's throughput relative to row 0.
    const auto ratioOf = [&](std::size_t row) {
        return median(result.rows[row].throughputRatios);
    };
    std::printf("\nReuse-port gains (calls/s over L=1 of the same kind) and targets:\n\n");
    // For i=2 (L=4) these are rows 3 and 7. Dividing by the L=1 ratio of the same kind gives the
    // gain: a ratio of 3.2 against 0.8 at L=1 is a gain of 4.
    for (std::size_t i = 0; i < COUNTS; ++i) {
        const double raw = ratioOf(1 + i);
        const double library = ratioOf(1 + COUNTS + i);
        std::printf("- L=%d: raw %.2f x raw 1 thread (gain %.2f), library %.2f x raw 1 thread (gain %.2f), "
                    "library / raw L threads %.2f\n",
                    THREAD_COUNTS[i],
                    raw,
                    raw / ratioOf(1),
                    library,
                    library / ratioOf(1 + COUNTS),
                    library / raw);
    }
    const double atFour = ratioOf(1 + COUNTS + 2) / ratioOf(3);
    std::printf("- L=4: library >= 0.90 x raw 4 threads: %.2f, %s\n", atFour, status(atFour >= 0.9));
    return result.failures;
}

} // namespace bench
