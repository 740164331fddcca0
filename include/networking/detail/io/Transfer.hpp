#ifndef NETWORKING_DETAIL_IO_TRANSFER_HPP
#define NETWORKING_DETAIL_IO_TRANSFER_HPP

// The one place where bytes move on a non-blocking descriptor and errno
// becomes one of the library's error codes. Every path that does its own
// syscalls (the caller's thread, the server's shortcuts) goes through here.

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>

namespace networking {
namespace detail {

/// errno (or any errno value) as an error code of the system category.
boost::system::error_code systemError(int errorNumber);

/// True for the errno values that mean "try again when the descriptor is ready".
bool wouldBlock(int errorNumber);

/// The endpoint `fd` is connected to, in `peer`; an error when it is not.
boost::system::error_code connectedPeer(int fd, boost::asio::ip::tcp::endpoint& peer);

/// Receives into [data + done, data + size) without waiting, advancing
/// `done`: success once everything has arrived; would_block when the rest has
/// to wait; eof when the peer closed first; otherwise the connection's error.
/// EINTR is retried.
boost::system::error_code receiveAvailable(int fd, void* data, std::size_t size, std::size_t& done);

/// Sends [data + done, data + size) without waiting, advancing `done`, with
/// the same outcomes as receiveAvailable (never eof). Never raises SIGPIPE.
boost::system::error_code sendAvailable(int fd, const void* data, std::size_t size, std::size_t& done);

/// Looks, without waiting and without taking anything, at what the peer has
/// sent: success when at least one byte waits to be read; would_block when
/// nothing has come; eof when the peer closed with nothing before its close;
/// otherwise the connection's error. EINTR is retried.
boost::system::error_code peekAvailable(int fd);

} // namespace detail
} // namespace networking

#endif
