#ifndef NETWORKING_TESTS_ALLOCATIONWATCH_HPP
#define NETWORKING_TESTS_ALLOCATIONWATCH_HPP

// What the process allocates through operator new while a watch is on: the
// largest block, and how many blocks of at least a given size. It replaces
// the global operator new and delete, so include it in exactly one source
// file of a test executable. Blocks of 1 GiB and more are refused while a
// watch is on (std::bad_alloc), so that a receiver that would allocate what
// a hostile head announces fails its test instead of the machine.
//
// OpenSSL allocates with malloc and is not seen; every buffer of the library
// and its message types is.
//
// A sanitizer runtime linked statically (clang's ThreadSanitizer and
// AddressSanitizer) brings its own operator new, which cannot be replaced:
// there the watch sees nothing and says so (AllocationWatch::sees()), and
// the tests leave out what they would check with it.

#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define NETWORKING_TESTS_NEW_BELONGS_TO_THE_SANITIZER 1
#endif
#endif

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace testsupport {
namespace allocations {

inline std::atomic<bool> watching{false};
inline std::atomic<std::size_t> largest{0};
inline std::atomic<std::size_t> countFrom{0};
inline std::atomic<std::size_t> counted{0};
inline std::atomic<std::size_t> refused{0};

constexpr std::size_t REFUSED_FROM = std::size_t(1) << 30;

inline void note(std::size_t size)
{
    std::size_t seen = largest.load(std::memory_order_relaxed);
    while (size > seen && !largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
    if (size >= countFrom.load(std::memory_order_relaxed)) {
        counted.fetch_add(1, std::memory_order_relaxed);
    }
}

} // namespace allocations

/// While it lives, the allocations of every thread are watched.
class AllocationWatch
{
public:
    /// Counts the blocks of at least `countFrom` bytes.
    explicit AllocationWatch(std::size_t countFrom = 1)
    {
        allocations::largest = 0;
        allocations::counted = 0;
        allocations::refused = 0;
        allocations::countFrom = countFrom;
        allocations::watching = true;
    }
    ~AllocationWatch() { allocations::watching = false; }

    /// False where the watch cannot see the allocations (see above).
    static constexpr bool sees()
    {
#ifdef NETWORKING_TESTS_NEW_BELONGS_TO_THE_SANITIZER
        return false;
#else
        return true;
#endif
    }
    AllocationWatch(const AllocationWatch&) = delete;
    AllocationWatch& operator=(const AllocationWatch&) = delete;

    /// The largest block asked for so far (a refused one included).
    std::size_t largest() const { return allocations::largest; }
    /// How many blocks of at least `countFrom` bytes were made so far.
    std::size_t counted() const { return allocations::counted; }
};

} // namespace testsupport

#ifndef NETWORKING_TESTS_NEW_BELONGS_TO_THE_SANITIZER

// Not inlined: g++ would otherwise see malloc's memory reach free through
// new and delete at -O3 and take it for a mismatch.
[[gnu::noinline]] void* operator new(std::size_t size)
{
    if (testsupport::allocations::watching.load(std::memory_order_relaxed)) {
        testsupport::allocations::note(size);
        if (size >= testsupport::allocations::REFUSED_FROM) {
            testsupport::allocations::refused.fetch_add(1, std::memory_order_relaxed);
            throw std::bad_alloc();
        }
    }
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}

[[gnu::noinline]] void operator delete(void* block) noexcept
{
    std::free(block);
}

[[gnu::noinline]] void operator delete(void* block, std::size_t) noexcept
{
    std::free(block);
}

#endif

#endif
