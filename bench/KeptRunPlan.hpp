#ifndef NETWORKING_BENCH_KEPTRUNPLAN_HPP
#define NETWORKING_BENCH_KEPTRUNPLAN_HPP

#include <cstdint>

namespace bench {

/// What one run of the kept-connection section is given.
struct KeptPlan
{
    int callers; // threads, or calls in flight for the asynchronous run
    std::uint64_t perCaller;
    std::uint64_t warmupPerCaller;
};

} // namespace bench

#endif
