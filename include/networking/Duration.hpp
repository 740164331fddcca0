#ifndef NETWORKING_DURATION_HPP
#define NETWORKING_DURATION_HPP

// Every timeout of the library is a boost::posix_time::time_duration; each
// function that takes one also takes a std::chrono::duration, converted here
// so that both follow the same rules: zero and negative durations stay what
// they are (a timed operation given one ends at once), a positive one stays
// positive, and the largest values saturate as the largest time_duration
// does instead of wrapping around.

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ratio>
#include <type_traits>

namespace networking {

namespace detail {

// The finite range of a time_duration, in microseconds (the largest and
// smallest values of its representation stand for the infinities and
// not-a-date-time).
constexpr std::int64_t LARGEST_FINITE_MICROSECONDS = std::numeric_limits<std::int64_t>::max() - 2;
constexpr std::int64_t SMALLEST_FINITE_MICROSECONDS = std::numeric_limits<std::int64_t>::min() + 1;

} // namespace detail

/// `duration` as a time_duration of microseconds: a positive duration is
/// rounded up (a positive timeout never becomes zero), a negative one toward
/// zero; beyond the finite range of time_duration it saturates at its end.
/// A floating-point duration that is infinite becomes pos_infin or
/// neg_infin, and NaN not_a_date_time.
template <typename Rep, typename Period>
boost::posix_time::time_duration toTimeDuration(const std::chrono::duration<Rep, Period>& duration)
{
    using Micros = std::chrono::duration<long double, std::micro>;
    const long double micros = std::chrono::duration_cast<Micros>(duration).count();
    if (std::isnan(micros)) {
        return boost::posix_time::not_a_date_time;
    }
    if (std::isinf(micros)) {
        return micros > 0 ? boost::posix_time::time_duration(boost::posix_time::pos_infin)
                          : boost::posix_time::time_duration(boost::posix_time::neg_infin);
    }
    // A margin keeps the exact conversion below clear of the ends.
    constexpr long double margin = 4096;
    if (micros >= static_cast<long double>(detail::LARGEST_FINITE_MICROSECONDS) - margin) {
        return boost::posix_time::microseconds(detail::LARGEST_FINITE_MICROSECONDS);
    }
    if (micros <= static_cast<long double>(detail::SMALLEST_FINITE_MICROSECONDS) + margin) {
        return boost::posix_time::microseconds(detail::SMALLEST_FINITE_MICROSECONDS);
    }
    std::int64_t whole = 0;
    if constexpr (std::is_floating_point<Rep>::value) {
        whole = static_cast<std::int64_t>(micros > 0 ? std::ceil(micros) : std::trunc(micros));
    } else if (duration > duration.zero()) {
        whole = std::chrono::ceil<std::chrono::microseconds>(duration).count();
    } else {
        whole = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
    }
    return boost::posix_time::microseconds(whole);
}

/// What a timeout option holds: a time_duration, which may be given as one
/// or as a std::chrono::duration (converted by toTimeDuration()).
class Duration : public boost::posix_time::time_duration
{
public:
    Duration() = default;
    Duration(const boost::posix_time::time_duration& duration) : boost::posix_time::time_duration(duration) {}
    Duration(boost::date_time::special_values value) : boost::posix_time::time_duration(value) {}
    template <typename Rep, typename Period>
    Duration(const std::chrono::duration<Rep, Period>& duration)
        : boost::posix_time::time_duration(toTimeDuration(duration))
    {}
};

} // namespace networking

#endif
