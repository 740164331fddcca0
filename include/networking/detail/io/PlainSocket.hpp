#ifndef NETWORKING_DETAIL_IO_PLAINSOCKET_HPP
#define NETWORKING_DETAIL_IO_PLAINSOCKET_HPP

// A TCP descriptor that belongs to no loop, for a blocking call made on a
// thread other than the loop thread. An Asio socket is added to its loop's
// epoll set when it is opened, so every byte and every close on it would wake
// the loop thread for nothing while the caller does all the work itself.
// It has just the members the caller-thread connect, write and read use, so
// only those accept it; the timed operations of the loop thread do not.

#include <networking/Networking.hpp>
#include <networking/detail/io/OwnedDescriptor.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace networking {
namespace detail {

class PlainSocket
{
public:
    using protocol_type = boost::asio::ip::tcp;
    using endpoint_type = boost::asio::ip::tcp::endpoint;
    using native_handle_type = int;

    PlainSocket() = default;
    PlainSocket(const PlainSocket&) = delete;
    PlainSocket& operator=(const PlainSocket&) = delete;
    PlainSocket(PlainSocket&&) = delete;
    PlainSocket& operator=(PlainSocket&&) = delete;

    ~PlainSocket();

    /// Opens a non-blocking descriptor, which the caller-thread operations
    /// need anyway, closed on exec like every descriptor of the loop's, in
    /// the same system call.
    void open(const protocol_type& protocol, boost::system::error_code& error);

    /// The descriptor is released even when close() reports an error, so a
    /// later open() starts afresh.
    void close(boost::system::error_code& error);

    bool is_open() const { return descriptor >= 0; }

    /// Takes over `connected`, a non-blocking descriptor that another owner
    /// gave up (a connection kept between calls); an open one is closed first.
    void adopt(OwnedDescriptor connected) noexcept;

    /// Gives the descriptor up, open: the socket is closed afterwards.
    OwnedDescriptor release() noexcept;

    native_handle_type native_handle() const { return descriptor; }

    bool native_non_blocking() const { return nonBlocking; }

    /// Throws boost::system::system_error when not open or when the mode
    /// cannot be set.
    void native_non_blocking(bool mode);

private:
    int descriptor = -1;
    bool nonBlocking = false;
};

/// Stops a PlainSocket from being used on `net`'s loop thread, where a wait
/// must go on running handlers: the loop knows nothing of this descriptor.
/// Throws std::logic_error there.
void requireCallerThread(Networking& net);

} // namespace detail
} // namespace networking

#endif
