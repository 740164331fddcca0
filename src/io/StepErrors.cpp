/*
 * Builds the texts and exceptions that tell which step failed, with which peer or after what time.
 * describeBudget feeds timedOut, while connectFailed takes a peer text that is ready made, such as
 * one from describePeer.
 */
#include <networking/detail/io/StepErrors.hpp>

#include <boost/asio/error.hpp>

#include <cstdint>
#include <cstdio>
#include <limits>

namespace networking {
namespace detail {

std::string describeBudget(const boost::posix_time::time_duration& budget)
{
    if (budget.is_pos_infinity()) {
        return "an unbounded time";
    }
    if (budget.is_special()) {
        return "no time";
    }
    const std::int64_t micros = budget.total_microseconds();
    const std::int64_t whole = micros / 1000;
    std::int64_t fraction = micros % 1000;
    if (fraction < 0) {
        fraction = -fraction;
    }
    std::string text = std::to_string(whole);
    // -500 microseconds divide to a whole of 0, which would lose the sign; this makes them "-0.5
    // ms".
    if (micros < 0 && whole == 0) {
        text = "-0";
    }
    if (fraction != 0) {
        char digits[8];
        // Padded to three digits, so that 2050 microseconds read 2.05 and not 2.5.
        std::snprintf(digits, sizeof digits, ".%03d", static_cast<int>(fraction));
        std::string decimals(digits);
        // A non-zero digit stops this before the point, as fraction is not 0.
        while (decimals.back() == '0') {
            decimals.pop_back();
        }
        text += decimals;
    }
    return text + " ms";
}

boost::system::system_error timedOut(const std::string& step, const boost::posix_time::time_duration& budget)
{
    return boost::system::system_error(boost::asio::error::operation_aborted,
                                       step + " timed out after " + describeBudget(budget));
}

boost::system::system_error connectFailed(const std::string& peer, const boost::system::error_code& code)
{
    return boost::system::system_error(code, "connect to " + peer);
}

boost::system::system_error messageTooLarge(std::size_t head, std::size_t rest, std::size_t limit)
{
    const auto largest = std::numeric_limits<std::size_t>::max();
    // head + rest could wrap round to a small number; this tests for it without adding.
    const std::string announced =
        rest > largest - head ? "more than " + std::to_string(largest) : std::to_string(head + rest);
    return boost::system::system_error(boost::asio::error::message_size,
                                       "message of " + announced + " bytes exceeds the limit of " +
                                           std::to_string(limit));
}

std::string describePeer(const std::string& host, unsigned short port)
{
    // The colons of an IPv6 address would run into the port: ::1 and 80 give [::1]:80.
    if (host.find(':') != std::string::npos) {
        return "[" + host + "]:" + std::to_string(port);
    }
    return host + ":" + std::to_string(port);
}

std::string describePeer(const boost::asio::ip::tcp::endpoint& endpoint)
{
    return describePeer(endpoint.address().to_string(), endpoint.port());
}

} // namespace detail
} // namespace networking
