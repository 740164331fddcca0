#ifndef NETWORKING_DETAIL_PLAINSOCKET_HPP
#define NETWORKING_DETAIL_PLAINSOCKET_HPP

// A TCP descriptor that belongs to no loop, for a blocking call made on a
// thread other than the loop thread. An Asio socket is added to its loop's
// epoll set when it is opened, so every byte and every close on it would wake
// the loop thread for nothing while the caller does all the work itself.
// It has just the members the caller-thread connect, write and read use, so
// only those accept it; the timed operations of the loop thread do not.

#include <networking/Networking.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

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

    ~PlainSocket()
    {
        boost::system::error_code ignoredError;
        close(ignoredError);
    }

    /// Opens a non-blocking descriptor, which the caller-thread operations
    /// need anyway, in the same system call.
    void open(const protocol_type& protocol, boost::system::error_code& error)
    {
        if (is_open()) {
            error = boost::asio::error::already_open;
            return;
        }
        descriptor = ::socket(protocol.family(), protocol.type() | SOCK_NONBLOCK, protocol.protocol());
        if (descriptor < 0) {
            error = boost::system::error_code(errno, boost::asio::error::get_system_category());
            return;
        }
        nonBlocking = true;
        error = {};
    }

    /// The descriptor is released even when close() reports an error, so a
    /// later open() starts afresh.
    void close(boost::system::error_code& error)
    {
        error = {};
        if (!is_open()) {
            return;
        }
        if (::close(descriptor) != 0) {
            error = boost::system::error_code(errno, boost::asio::error::get_system_category());
        }
        descriptor = -1;
        nonBlocking = false;
    }

    bool is_open() const { return descriptor >= 0; }

    native_handle_type native_handle() const { return descriptor; }

    bool native_non_blocking() const { return nonBlocking; }

    void native_non_blocking(bool mode)
    {
        if (!is_open()) {
            throw boost::system::system_error(boost::asio::error::bad_descriptor);
        }
        int argument = mode ? 1 : 0;
        if (::ioctl(descriptor, FIONBIO, &argument) != 0) {
            throw boost::system::system_error(
                boost::system::error_code(errno, boost::asio::error::get_system_category()));
        }
        nonBlocking = mode;
    }

private:
    int descriptor = -1;
    bool nonBlocking = false;
};

/// Stops a PlainSocket from being used on `net`'s loop thread, where a wait
/// must go on running handlers: the loop knows nothing of this descriptor.
inline void requireCallerThread(Networking& net)
{
    if (net.getIoService().get_executor().running_in_this_thread()) {
        throw std::logic_error("networking::detail::PlainSocket used on the loop thread");
    }
}

} // namespace detail
} // namespace networking

#endif
