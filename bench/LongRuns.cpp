/*
 * Plans the long runs, carries one out, and prints its figures and targets. longRunPlans() turns
 * the options into plans, runLong() fills a LongRun from one plan, and the print functions only
 * read it. Memory and descriptors are sampled by hooks after the warm-up and after the last call.
 * A second pair of descriptor counts spans the whole program: the caller supplies the first, and
 * the other is taken once the run's Setup is gone.
 */
#include "LongRuns.hpp"

#include "ConcurrentServerRuns.hpp"
#include "Measurement.hpp"
#include "Report.hpp"
#include "Runs.hpp"
#include "Watchdog.hpp"

#include <algorithm>
#include <cstdio>

namespace bench {

std::string LongRunPlan::name() const
{
    std::string text = "configuration " + std::to_string(label(configuration));
    // The server's N is named only where the plan departs from the configuration's usual one, so
    // that two plans of one configuration can be told apart.
    if (serverExchanges != traits(configuration).serverExchanges) {
        text += " against Server N=" + std::to_string(serverExchanges);
    }
    return text + ", " + policyName(policy) + ", K=" + std::to_string(callers);
}

std::vector<LongRunPlan> longRunPlans(const Options& options)
{
    std::vector<LongRunPlan> plans;
    if (!options.longRuns || options.longCalls == 0) {
        return plans;
    }
    for (auto policy : options.policies) {
        plans.push_back({Configuration::clientServer, options.longCallers, 1, policy});
        plans.push_back({Configuration::asyncCallServer, options.asyncLongInFlight, 1, policy});
    }
    // The raw run takes the first policy only, so `policies` must not be empty. Two policies with
    // this switched on give 2 * 2 + 1 = 5 plans. Choosing the long section without the concurrent
    // one leaves this plan out.
    if (options.concurrentServer) {
        plans.push_back({Configuration::rawClientServer,
                         CONCURRENT_CALLERS,
                         CONCURRENT_EXCHANGES,
                         options.policies.front()});
    }
    return plans;
}

LongRun runLong(const Options& options, const LongRunPlan& plan, int descriptorsAtStart)
{
    Watchdog watchdog("the long run of " + plan.name());
    LongRun result;
    result.plan = plan;
    result.descriptorsAtStart = descriptorsAtStart;
    const auto callers = static_cast<std::uint64_t>(plan.callers);
    const auto perCaller = std::max<std::uint64_t>(1, options.longCalls / callers);
    // The floor of 50 matters for small or widely shared warm-ups: 400 calls over 4 callers give
    // 100 each, but over 64 they would give only 6, so 50 is used.
    const auto warmupPerCaller = std::max<std::uint64_t>(options.warmup / callers, 50);
    {
        // The Setup has a block of its own so that its peers are destroyed before the descriptors
        // are counted for descriptorsAtEnd.
        Setup setup(plan.configuration, plan.policy, plan.serverExchanges);
        RunHooks hooks;
        hooks.beforeStart = [&] {
            result.residentBeforeKiB = residentKiB();
            result.descriptorsBefore = openDescriptors();
        };
        hooks.between = [&] {
            result.descriptorsAfter = openDescriptorsOnceBackTo(result.descriptorsBefore);
            result.residentAfterKiB = residentKiB();
        };
        // The asynchronous run takes totals: all of longCalls, and four times the per-caller
        // warm-up, so 50 becomes 200 calls in all. The threaded one takes counts per caller, and
        // its total is rounded down to a multiple of the callers.
        result.run = isAsync(plan.configuration) ? runAsync(setup,
                                                            plan.configuration,
                                                            plan.policy,
                                                            plan.callers,
                                                            options.longCalls,
                                                            warmupPerCaller * 4,
                                                            hooks)
                                                 : runCallers(callerFactory(setup, plan.configuration),
                                                              plan.callers,
                                                              perCaller,
                                                              warmupPerCaller,
                                                              hooks);
        // Read inside the block, while the Setup and its server still exist.
        result.run.serverErrors = setup.serverErrors();
    }
    result.descriptorsAtEnd = openDescriptors();
    return result;
}

void printLongRun(const LongRun& longRun)
{
    std::printf("\nLong run, %s: %llu calls in %.1f s (%.0f calls/s), %llu failed\n\n",
                longRun.plan.name().c_str(),
                static_cast<unsigned long long>(longRun.run.calls),
                longRun.run.seconds,
                longRun.run.callsPerSecond(),
                static_cast<unsigned long long>(longRun.run.failed()));
    std::printf("| | before | after | change |\n|---|---:|---:|---:|\n");
    std::printf("| resident memory (KiB) | %ld | %ld | %+ld |\n",
                longRun.residentBeforeKiB,
                longRun.residentAfterKiB,
                longRun.residentAfterKiB - longRun.residentBeforeKiB);
    std::printf("| open descriptors | %d | %d | %+d |\n",
                longRun.descriptorsBefore,
                longRun.descriptorsAfter,
                longRun.descriptorsAfter - longRun.descriptorsBefore);
    std::printf("| open descriptors, whole program | %d (start) | %d (end) | %+d |\n",
                longRun.descriptorsAtStart,
                longRun.descriptorsAtEnd,
                longRun.descriptorsAtEnd - longRun.descriptorsAtStart);
}

void printLongRunTargets(const std::vector<LongRun>& longRuns)
{
    for (const auto& longRun : longRuns) {
        // A negative value means that memory shrank, which meets the target as well.
        const long grown = longRun.residentAfterKiB - longRun.residentBeforeKiB;
        std::printf("- long run, %s: resident memory grows < 1024 KiB: %+ld KiB, %s\n",
                    longRun.plan.name().c_str(),
                    grown,
                    status(grown < 1024));
        // The counts must be equal, so ending with fewer descriptors than after the warm-up misses
        // this target too.
        std::printf("- long run, %s: descriptors return to start: %d -> %d, %s\n",
                    longRun.plan.name().c_str(),
                    longRun.descriptorsBefore,
                    longRun.descriptorsAfter,
                    status(longRun.descriptorsAfter == longRun.descriptorsBefore));
    }
}

} // namespace bench
