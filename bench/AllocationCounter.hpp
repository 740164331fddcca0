#ifndef NETWORKING_BENCH_ALLOCATIONCOUNTER_HPP
#define NETWORKING_BENCH_ALLOCATIONCOUNTER_HPP

#include <cstdint>

namespace bench {

/// Whether allocations are counted (not under a sanitizer).
bool countingAllocations();

/// Calls of the global operator new in the whole process so far.
std::uint64_t allocationCount();

} // namespace bench

#endif
