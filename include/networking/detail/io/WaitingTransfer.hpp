#ifndef NETWORKING_DETAIL_IO_WAITINGTRANSFER_HPP
#define NETWORKING_DETAIL_IO_WAITINGTRANSFER_HPP

// The steps of the caller's thread on one non-blocking descriptor: a connect,
// a send of everything, a receive of everything, each waiting for readiness
// until a deadline. Every caller-thread path (an Asio socket's descriptor, a
// PlainSocket) goes through these.

#include <networking/detail/io/Clock.hpp>
#include <networking/detail/io/ReadinessWait.hpp>

#include <boost/system/error_code.hpp>

#include <sys/socket.h>

#include <cstddef>

namespace networking {
namespace detail {

/// Connects `fd` to `address`: success once connected; operation_aborted
/// when `deadline` passes first; would_block when the loop stops first;
/// otherwise the connect's own error.
boost::system::error_code
connectBefore(ReadinessWait& waiting, int fd, const sockaddr* address, socklen_t length, SteadyClock::time_point deadline);

/// Sends all of [data, data + size), with the outcomes of connectBefore()
/// and the connection's errors.
boost::system::error_code
sendAllBefore(ReadinessWait& waiting, int fd, const void* data, std::size_t size, SteadyClock::time_point deadline);

/// Fills all of [data, data + size); eof when the peer closes first.
boost::system::error_code
receiveAllBefore(ReadinessWait& waiting, int fd, void* data, std::size_t size, SteadyClock::time_point deadline);

/// As above, with how many bytes arrived in `received`, whatever the outcome.
boost::system::error_code receiveAllCountingBefore(ReadinessWait& waiting,
                                                   int fd,
                                                   void* data,
                                                   std::size_t size,
                                                   SteadyClock::time_point deadline,
                                                   std::size_t& received);

/// True for the outcomes that end the operation for good: the deadline
/// (operation_aborted) or the loop's stop (would_block).
bool abandons(const boost::system::error_code& outcome);

} // namespace detail
} // namespace networking

#endif
