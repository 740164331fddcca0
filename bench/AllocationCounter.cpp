// Replaces the global operator new to count heap allocations of the whole
// process. Kept in its own file so that the compiler never sees new and delete
// inlined into one another. Sanitizers bring their own operator new, so under
// them nothing is replaced and nothing is counted.

#include "AllocationCounter.hpp"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define NETWORKING_BENCH_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define NETWORKING_BENCH_SANITIZED 1
#endif

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#ifndef NETWORKING_BENCH_SANITIZED

namespace {

// One slot per thread (modulo), so that 16 callers do not fight over one line.
struct alignas(64) CounterSlot
{
    std::atomic<std::uint64_t> count{0};
};

constexpr std::size_t COUNTER_SLOTS = 64;
CounterSlot allocationSlots[COUNTER_SLOTS];
std::atomic<unsigned> nextCounterSlot{0};

void countAllocation()
{
    thread_local const unsigned slot =
        nextCounterSlot.fetch_add(1, std::memory_order_relaxed) % COUNTER_SLOTS;
    allocationSlots[slot].count.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

namespace bench {

bool countingAllocations()
{
    return true;
}

std::uint64_t allocationCount()
{
    std::uint64_t total = 0;
    for (const auto& slot : allocationSlots) {
        total += slot.count.load(std::memory_order_relaxed);
    }
    return total;
}

} // namespace bench

void* operator new(std::size_t size)
{
    countAllocation();
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept
{
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept
{
    std::free(memory);
}

#else

namespace bench {

bool countingAllocations()
{
    return false;
}

std::uint64_t allocationCount()
{
    return 0;
}

} // namespace bench

#endif
