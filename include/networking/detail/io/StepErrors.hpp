#ifndef NETWORKING_DETAIL_IO_STEPERRORS_HPP
#define NETWORKING_DETAIL_IO_STEPERRORS_HPP

// How a failed step of an exchange says what happened. The code stays the one
// the step failed with (a time-out is operation_aborted, as always); what()
// adds the step that was waiting and, for a time-out, the budget that ran
// out, so that a time-out reads differently from a cancellation:
//     "receive timed out after 2000 ms: Operation canceled"
//     "connect to 127.0.0.1:9999: Connection refused"
//     "message of 7100036 bytes exceeds the limit of 4194304: Message too long"
// Every client path and both server engines word their failures here.

#include <boost/asio/ip/tcp.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <string>

namespace networking {
namespace detail {

/// "2000 ms", "1.5 ms", "0.001 ms": a budget as the messages give it.
std::string describeBudget(const boost::posix_time::time_duration& budget);

/// operation_aborted, its what() "<step> timed out after <budget>".
boost::system::system_error timedOut(const std::string& step, const boost::posix_time::time_duration& budget);

/// `code`, its what() "connect to <peer>": a connect that failed by itself
/// (refused, unreachable), not for want of time.
boost::system::system_error connectFailed(const std::string& peer, const boost::system::error_code& code);

/// message_size, its what() "message of <head + rest> bytes exceeds the limit
/// of <limit>": a message whose head announced more than a receiver takes.
/// A sum beyond std::size_t reads "more than <largest std::size_t>".
boost::system::system_error messageTooLarge(std::size_t head, std::size_t rest, std::size_t limit);

/// "<host>:<port>" as a message names a peer: an IPv6 address in brackets.
std::string describePeer(const std::string& host, unsigned short port);
std::string describePeer(const boost::asio::ip::tcp::endpoint& endpoint);

} // namespace detail
} // namespace networking

#endif
