#ifndef NETWORKING_SRC_BACKOFFSPIN_HPP
#define NETWORKING_SRC_BACKOFFSPIN_HPP

#include <chrono>

namespace networking {
namespace detail {

// Under WaitPolicy::backoff, how long a waiting thread spins before it
// sleeps: a loopback exchange step often completes within it. A sleeper is
// woken by what it waits for, or by the loop's end, never by a clock.
constexpr auto BACKOFF_SPIN = std::chrono::microseconds(50);

} // namespace detail
} // namespace networking

#endif
