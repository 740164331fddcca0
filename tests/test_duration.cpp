/*
 * Checks how chrono durations convert to Boost time durations, and that a timeout option accepts
 * both kinds. The first test compares a table of conversions with expected values, covering
 * rounding, clamping at the finite limits and the special values. The second puts one option
 * object through successive assignments and reads it back.
 */
#include <networking/Duration.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace {

namespace pt = boost::posix_time;
using networking::toTimeDuration;
using namespace std::chrono_literals;

// Boost keeps the top two 64-bit tick values for not-a-date-time and positive infinity, and the
// lowest for negative infinity, so the finite range stops just short of both ends.
const pt::time_duration largest = pt::microseconds(std::numeric_limits<std::int64_t>::max() - 2);
const pt::time_duration smallest = pt::microseconds(std::numeric_limits<std::int64_t>::min() + 1);

TEST(Duration, ChronoDurationsFollowTheRulesOfTimeDurations)
{
    // Sub-microsecond values round towards positive infinity, hence 1001 ns gives 2 us but -1 ns
    // gives 0. The largest nanosecond count still fits once divided by 1000, so it is rounded, not
    // clamped. The largest microsecond count has the very bits of positive infinity and must come
    // out finite.
    const struct
    {
        const char* name;
        pt::time_duration converted;
        pt::time_duration expected;
    } cases[] = {
        {"2 s", toTimeDuration(2s), pt::seconds(2)},
        {"1500 us", toTimeDuration(1500us), pt::microseconds(1500)},
        {"0", toTimeDuration(0ms), pt::time_duration(0, 0, 0)},
        {"-5 ms", toTimeDuration(-5ms), pt::milliseconds(-5)},
        // A positive timeout never becomes zero, which would mean "no time".
        {"1 ns", toTimeDuration(1ns), pt::microseconds(1)},
        {"1001 ns", toTimeDuration(1001ns), pt::microseconds(2)},
        {"-1 ns", toTimeDuration(-1ns), pt::time_duration(0, 0, 0)},
        {"1.5 s (double)", toTimeDuration(std::chrono::duration<double>(1.5)), pt::milliseconds(1500)},
        {"largest nanoseconds", toTimeDuration(std::chrono::nanoseconds::max()),
         pt::microseconds(std::chrono::ceil<std::chrono::microseconds>(std::chrono::nanoseconds::max()).count())},
        // Beyond the finite range: the largest finite values, never a wrap.
        {"largest hours", toTimeDuration(std::chrono::hours::max()), largest},
        {"smallest hours", toTimeDuration(std::chrono::hours::min()), smallest},
        {"largest microseconds", toTimeDuration(std::chrono::microseconds::max()), largest},
        {"+inf", toTimeDuration(std::chrono::duration<double>(std::numeric_limits<double>::infinity())),
         pt::pos_infin},
        {"-inf", toTimeDuration(std::chrono::duration<double>(-std::numeric_limits<double>::infinity())),
         pt::neg_infin},
        {"1e300 s", toTimeDuration(std::chrono::duration<double>(1e300)), largest},
    };
    for (const auto& c : cases) {
        // A mismatch doesn't stop the loop, so the row's name tells which conversion failed.
        EXPECT_EQ(c.converted, c.expected) << c.name;
    }
    EXPECT_TRUE(toTimeDuration(std::chrono::duration<double>(std::numeric_limits<double>::quiet_NaN()))
                    .is_not_a_date_time());
}

TEST(Duration, AnOptionTakesEitherForm)
{
    networking::Duration timeout = pt::seconds(3);
    EXPECT_EQ(timeout, pt::seconds(3));
    timeout = 250ms;
    EXPECT_EQ(timeout, pt::milliseconds(250));
    timeout = pt::pos_infin;
    EXPECT_TRUE(timeout.is_pos_infinity());
    // Binds without a cast, as code expecting a plain Boost duration would, and infinity must
    // survive that.
    const pt::time_duration& asTimeDuration = timeout;
    EXPECT_TRUE(asTimeDuration.is_pos_infinity());
}

} // namespace
