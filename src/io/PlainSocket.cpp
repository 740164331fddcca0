/*
 * Owns one socket descriptor and keeps beside it whether it is in non-blocking mode. A descriptor
 * of -1 means closed: open and adopt fill it, close and release empty it, and the destructor
 * closes what is left. The two fields change together, so nonBlocking is true only while a
 * descriptor is held.
 */
#include <networking/detail/io/PlainSocket.hpp>

#include <networking/detail/io/Transfer.hpp>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

namespace networking {
namespace detail {

PlainSocket::~PlainSocket()
{
    boost::system::error_code ignoredError;
    close(ignoredError);
}

void PlainSocket::open(const protocol_type& protocol, boost::system::error_code& error)
{
    if (is_open()) {
        error = boost::asio::error::already_open;
        return;
    }
    // Both flags go into the creating call, so the descriptor is at no moment blocking or
    // inherited across an exec in another thread.
    descriptor = ::socket(protocol.family(), protocol.type() | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol.protocol());
    if (descriptor < 0) {
        error = systemError(errno);
        return;
    }
    nonBlocking = true;
    error = {};
}

void PlainSocket::close(boost::system::error_code& error)
{
    error = {};
    if (!is_open()) {
        return;
    }
    if (::close(descriptor) != 0) {
        error = systemError(errno);
    }
    // Forgotten even after an error: Linux frees the number anyway, and a second close could hit a
    // descriptor opened since.
    descriptor = -1;
    nonBlocking = false;
}

void PlainSocket::adopt(OwnedDescriptor connected) noexcept
{
    boost::system::error_code ignoredError;
    close(ignoredError);
    descriptor = connected.release();
    // The kernel is not asked here: a descriptor handed in must already be non-blocking.
    nonBlocking = descriptor >= 0;
}

OwnedDescriptor PlainSocket::release() noexcept
{
    nonBlocking = false;
    return OwnedDescriptor(std::exchange(descriptor, -1));
}

void PlainSocket::native_non_blocking(bool mode)
{
    if (!is_open()) {
        throw boost::system::system_error(boost::asio::error::bad_descriptor);
    }
    int argument = mode ? 1 : 0;
    if (::ioctl(descriptor, FIONBIO, &argument) != 0) {
        throw boost::system::system_error(systemError(errno));
    }
    nonBlocking = mode;
}

void requireCallerThread(Networking& net)
{
    if (net.getIoService().get_executor().running_in_this_thread()) {
        throw std::logic_error("networking::detail::PlainSocket used on the loop thread");
    }
}

} // namespace detail
} // namespace networking
