/*
 * Pins the wording of step errors: how a time budget, a peer and a timed-out step read. Texts are
 * compared whole, so a changed word or digit fails here.
 */
#include <networking/detail/io/StepErrors.hpp>

#include "TestSupport.hpp"

#include <boost/asio/error.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

using networking::detail::describeBudget;
using networking::detail::describePeer;
using networking::detail::timedOut;
namespace pt = boost::posix_time;

TEST(StepErrors, BudgetsReadAsMilliseconds)
{
    // Trailing zeros are dropped and the sign is kept: 1230 us reads as 1.23 ms, -500 us as -0.5
    // ms. The special values have words instead of a number.
    const struct
    {
        pt::time_duration budget;
        const char* text;
    } cases[] = {
        {pt::seconds(2), "2000 ms"},
        {pt::microseconds(1500), "1.5 ms"},
        {pt::microseconds(1), "0.001 ms"},
        {pt::microseconds(1230), "1.23 ms"},
        {pt::time_duration(0, 0, 0), "0 ms"},
        {pt::milliseconds(-5), "-5 ms"},
        {pt::microseconds(-500), "-0.5 ms"},
        {pt::pos_infin, "an unbounded time"},
        {pt::not_a_date_time, "no time"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describeBudget(c.budget), c.text) << c.budget.total_microseconds();
    }
}

TEST(StepErrors, ATimeOutKeepsItsCodeAndSaysWhatWasWaiting)
{
    const auto error = timedOut("receive", pt::seconds(2));
    EXPECT_EQ(error.code(), boost::asio::error::operation_aborted);
    // The tail is taken from the code itself, since its wording is the platform's.
    EXPECT_TRUE(testsupport::whatReads(error.what(), "receive timed out after 2000 ms: " + error.code().message()))
        << error.what();
}

TEST(StepErrors, PeersReadAsHostAndPort)
{
    EXPECT_EQ(describePeer("127.0.0.1", 9999), "127.0.0.1:9999");
    EXPECT_EQ(describePeer("localhost", 80), "localhost:80");
    // An IPv6 address has colons of its own, so brackets set off the port.
    EXPECT_EQ(describePeer("::1", 443), "[::1]:443");
    EXPECT_EQ(describePeer(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("::1"), 7)), "[::1]:7");
}

} // namespace
