#ifndef NETWORKING_BENCH_LONGRUNS_HPP
#define NETWORKING_BENCH_LONGRUNS_HPP

// Long runs: many calls of one configuration, watching resident memory and
// open descriptors from the warm-up to the last call.

#include "Configurations.hpp"
#include "Options.hpp"
#include "RunResult.hpp"

#include <networking/Networking.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

struct LongRunPlan
{
    Configuration configuration;
    int callers; // threads, or calls in flight for an asynchronous configuration
    std::size_t serverExchanges;
    networking::WaitPolicy policy;

    std::string name() const;
};

struct LongRun
{
    LongRunPlan plan;
    RunResult run;
    long residentBeforeKiB = 0;
    long residentAfterKiB = 0;
    int descriptorsBefore = 0;
    int descriptorsAfter = 0;
    int descriptorsAtStart = 0; // of the whole program
    int descriptorsAtEnd = 0;
};

/// The threaded client's long run and the asynchronous client's under each
/// policy, and raw callers against overlapping exchanges.
std::vector<LongRunPlan> longRunPlans(const Options& options);

LongRun runLong(const Options& options, const LongRunPlan& plan, int descriptorsAtStart);

void printLongRun(const LongRun& longRun);

/// The memory and descriptor targets of the long runs.
void printLongRunTargets(const std::vector<LongRun>& longRuns);

} // namespace bench

#endif
