#ifndef NETWORKING_BENCH_THREADEDCALLERS_HPP
#define NETWORKING_BENCH_THREADEDCALLERS_HPP

// K caller threads, each making its share of the calls one after the other:
// warm-up, a common start, the timed calls. Any peer pair fits: a caller
// thread gets its exchange function from the factory.

#include "Caller.hpp"
#include "RunResult.hpp"

#include <cstdint>
#include <functional>

namespace bench {

/// Called once on each caller thread, before its warm-up, so that whatever
/// a caller needs (its Client, a resolved list) is made outside the timed
/// part. If it throws, every call of that caller counts as failed.
using CallerFactory = std::function<Caller()>;

/// Code the run hands the main thread just before its timed calls start,
/// and once they are all done (the long run samples memory there).
struct RunHooks
{
    std::function<void()> beforeStart;
    std::function<void()> between;
};

RunResult runCallers(const CallerFactory& makeCaller,
                     int callers,
                     std::uint64_t callsPerCaller,
                     std::uint64_t warmupPerCaller,
                     const RunHooks& hooks = {});

/// Runs `hook` if it is set.
void callIfSet(const std::function<void()>& hook);

/// Once every connection of a run has ended on the callers' side: lets the
/// servers finish their side before their errors are read.
void settle();

} // namespace bench

#endif
