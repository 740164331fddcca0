/*
 * Measures how a Server with overlapping exchanges holds up against the raw server, with and
 * without idle peers occupying it. Each variant becomes a closure over runAgainst(), which builds
 * a fresh server, loads it with raw callers and tears it down again; runSectionRounds() calls
 * these closures and gathers their rows. The row constants, the table and the targets all rely on
 * the order of EACH_ROUND. The variant with one exchange and idle peers stays outside the rounds
 * and is run, added to the failures and printed separately.
 */
#include "ConcurrentServerRuns.hpp"

#include "IdlePeers.hpp"
#include "Report.hpp"
#include "Runs.hpp"
#include "SectionRounds.hpp"
#include "Watchdog.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace bench {
namespace {

struct ServerVariant
{
    const char* name;
    std::size_t exchanges; // 0: the raw server
    bool idlePeers;
};

const ServerVariant RAW{"raw server", 0, false};
const ServerVariant ONE{"Server, N=1", 1, false};
const ServerVariant MANY{"Server, N=64", CONCURRENT_EXCHANGES, false};
const ServerVariant MANY_IDLE{"Server, N=64, 4 idle peers", CONCURRENT_EXCHANGES, true};
const ServerVariant ONE_IDLE{"Server, N=1, 4 idle peers", 1, true};

/// In the order of the rows and of each round; the first is the baseline.
const ServerVariant* const EACH_ROUND[] = {&RAW, &ONE, &MANY, &MANY_IDLE};
// These index both the rows of the section and the results of one round, so they must change
// together with EACH_ROUND.
constexpr std::size_t ONE_ROW = 1;
constexpr std::size_t MANY_ROW = 2;
constexpr std::size_t MANY_IDLE_ROW = 3;

/// One run of raw callers. Calls that fail count; with idle peers the
/// server's own reports (their timeouts) are expected and do not.
RunResult runAgainst(const ServerVariant& variant,
                     networking::WaitPolicy policy,
                     std::uint64_t perCaller,
                     std::uint64_t warmup)
{
    Watchdog watchdog(std::string("concurrent-server run \"") + variant.name + "\"");
    const bool raw = variant.exchanges == 0;
    // The raw server's 0 only selects the configuration; it is raised to 1 here, so Setup is never
    // given zero exchanges.
    Setup setup(raw ? Configuration::rawClientRawServer : Configuration::rawClientServer,
                policy,
                std::max<std::size_t>(variant.exchanges, 1));
    std::unique_ptr<IdlePeers> idle;
    if (variant.idlePeers) {
        // The peers connect before the callers start, so the warm-up already runs against an
        // occupied server.
        idle = std::make_unique<IdlePeers>(setup.port(), IDLE_PEERS);
    }
    const auto port = setup.port();
    auto run = runCallers(
        [port] {
            return rawCaller(port);
        },
        CONCURRENT_CALLERS,
        perCaller,
        warmup);
    settle();
    run.serverErrors = variant.idlePeers ? 0 : setup.serverErrors();
    // The peers go while setup, and with it the server, still exists; their thread would otherwise
    // keep reconnecting to a port that is no longer served.
    idle.reset();
    return run;
}

void printSectionTargets(const SectionResult& section, double idleRatio)
{
    std::printf("\nConcurrent-server targets:\n\n");
    const auto& many = section.rows[MANY_ROW];
    const double manyRatio = median(many.throughputRatios);
    const double manyP99 = median(many.p99Ratios);
    // The test uses the unrounded ratio: 0.996 is printed as 1.00 and still misses the target.
    std::printf("- N=64, K=%d: calls/s >= 1.00 x raw: %.2f, %s\n",
                CONCURRENT_CALLERS,
                manyRatio,
                status(manyRatio >= 1.0));
    std::printf(
        "- N=64, K=%d: p99 <= 1.50 x raw: %.2f, %s\n", CONCURRENT_CALLERS, manyP99, status(manyP99 <= 1.5));
    std::printf("- N=64 with %d idle peers: calls/s >= 0.80 x without: %.2f, %s\n",
                IDLE_PEERS,
                idleRatio,
                status(idleRatio >= 0.8));
}

} // namespace

std::uint64_t runConcurrentServer(const Options& options)
{
    const auto policy = options.policies.front();
    // The division rounds down, so 1000 calls become 62 for each of 16 callers, 992 in all. Fewer
    // than 16 calls still give each caller one, while a warm-up that small becomes zero.
    const auto perCaller = std::max<std::uint64_t>(1, options.calls / CONCURRENT_CALLERS);
    const auto warmup = options.warmup / CONCURRENT_CALLERS;
    std::vector<SectionVariant> variants;
    for (const auto* variant : EACH_ROUND) {
        // Captured by value because the closure outlives this iteration: it copies the pointer to
        // a variant of static lifetime, where a reference would be left to the loop variable.
        variants.push_back({variant->name, [=] {
                                return runAgainst(*variant, policy, perCaller, warmup);
                            }});
    }
    std::vector<double> idleRatios;
    auto section = runSectionRounds(variants, options.rounds, CONCURRENT_CALLERS, [&](const auto& thisRound) {
        // The rows hold ratios to the raw server, so the cost of idle peers is worked out here
        // from two runs of the same round: 36000 calls/s with them and 40000 without give 0.90. A
        // round without throughput is left out, as it cannot be divided by.
        const auto without = thisRound[MANY_ROW].callsPerSecond();
        if (without > 0) {
            idleRatios.push_back(thisRound[MANY_IDLE_ROW].callsPerSecond() / without);
        }
    });
    // One exchange at a time behind idle peers serves a few calls per 3 s:
    // one call per caller, once, and not in a smoke run.
    RunResult collapsed;
    if (!options.smoke) {
        collapsed = runAgainst(ONE_IDLE, policy, 1, 0);
        section.failures += collapsed.failures;
    }

    std::printf(
        "\nRaw callers against overlapping exchanges, K=%d, %s, %llu timed calls per run, %d round(s); "
        "ratios to the raw server in the same round, medians over rounds.\n\n",
        CONCURRENT_CALLERS,
        policyName(policy),
        static_cast<unsigned long long>(perCaller * CONCURRENT_CALLERS),
        options.rounds);
    std::vector<NamedRow> table;
    for (std::size_t i = 0; i < variants.size(); ++i) {
        // The table only points into section.rows, which must not be resized before it is printed.
        table.push_back({variants[i].name, &section.rows[i]});
    }
    printServerTable(table);
    if (!options.smoke) {
        std::printf("| %s (%llu calls, once) | %.1f | - | %.0f | %.0f | - | %llu |\n",
                    ONE_IDLE.name,
                    static_cast<unsigned long long>(collapsed.calls),
                    collapsed.callsPerSecond(),
                    collapsed.p50Us,
                    collapsed.p99Us,
                    static_cast<unsigned long long>(collapsed.failures));
    }

    printSectionTargets(section, median(idleRatios));
    const double oneWithout = medianOf(section.rows[ONE_ROW], &RunResult::callsPerSecond);
    if (!options.smoke && oneWithout > 0) {
        // Five decimals, because the ratio can be tiny: 2 calls/s against 40000 is 0.00005.
        std::printf("- N=1 with %d idle peers (reported, no target): %.5f x without\n",
                    IDLE_PEERS,
                    collapsed.callsPerSecond() / oneWithout);
    }
    return section.failures;
}

} // namespace bench
