#ifndef NETWORKING_DETAIL_IO_CLOCK_HPP
#define NETWORKING_DETAIL_IO_CLOCK_HPP

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <chrono>
#include <cstdint>

namespace networking {
namespace detail {

using SteadyClock = std::chrono::steady_clock;

/// Converts a timeout to a steady-clock duration, saturating: positive
/// infinity and anything too large become the largest duration; zero,
/// negative, negative infinity and not-a-date-time become zero (expire now).
inline SteadyClock::duration toSteadyDuration(const boost::posix_time::time_duration& timeout)
{
    if (timeout.is_pos_infinity()) {
        return SteadyClock::duration::max();
    }
    if (timeout.is_special() || timeout.is_negative()) {
        return SteadyClock::duration::zero();
    }
    using Micros = std::chrono::microseconds;
    constexpr auto maxMicros = std::chrono::duration_cast<Micros>(SteadyClock::duration::max()).count();
    const std::int64_t micros = timeout.total_microseconds();
    if (micros >= maxMicros) {
        return SteadyClock::duration::max();
    }
    return std::chrono::duration_cast<SteadyClock::duration>(Micros(micros));
}

/// The time `timeout` after `start`, saturating at the clock's end; zero or
/// less (and not-a-date-time) is `start` itself.
inline SteadyClock::time_point deadlineAfter(SteadyClock::time_point start,
                                             const boost::posix_time::time_duration& timeout)
{
    const auto span = toSteadyDuration(timeout);
    if (span > SteadyClock::time_point::max() - start) {
        return SteadyClock::time_point::max();
    }
    return start + span;
}

/// A steady-clock span as a time_duration, at microsecond resolution.
inline boost::posix_time::time_duration toTimeDuration(SteadyClock::duration span)
{
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(span).count();
    return boost::posix_time::microseconds(micros);
}

} // namespace detail
} // namespace networking

#endif
