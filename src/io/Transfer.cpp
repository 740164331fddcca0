/*
 * Moves bytes through a socket without waiting and turns errno values into error codes.
 * receiveAvailable and sendAvailable share one loop that runs until size is reached or the socket
 * has no more to give or take; the caller can then wait and call again with the same done.
 * peekAvailable looks for input but leaves it in the queue.
 */
#include <networking/detail/io/Transfer.hpp>

#include <boost/asio/error.hpp>

#include <sys/socket.h>

#include <cerrno>

namespace networking {
namespace detail {

boost::system::error_code systemError(int errorNumber)
{
    return boost::system::error_code(errorNumber, boost::asio::error::get_system_category());
}

bool wouldBlock(int errorNumber)
{
    // EINPROGRESS is what a non-blocking connect reports once it has started.
    return errorNumber == EAGAIN || errorNumber == EWOULDBLOCK || errorNumber == EINPROGRESS;
}

boost::system::error_code connectedPeer(int fd, boost::asio::ip::tcp::endpoint& peer)
{
    socklen_t length = static_cast<socklen_t>(peer.capacity());
    if (::getpeername(fd, peer.data(), &length) != 0) {
        return systemError(errno);
    }
    peer.resize(length);
    return {};
}

namespace {

// One loop for both directions: `transferOnce` is one recv or send of the rest.
template <typename TransferOnce>
boost::system::error_code transferAvailable(std::size_t size, std::size_t& done, TransferOnce transferOnce)
{
    // Bytes moved before an error stay counted in done. A size of 0 succeeds without a system
    // call.
    while (done < size) {
        const auto moved = transferOnce(done);
        if (moved > 0) {
            done += static_cast<std::size_t>(moved);
        } else if (moved == 0) {
            return boost::asio::error::eof;
        } else if (wouldBlock(errno)) {
            return boost::asio::error::would_block;
        } else if (errno != EINTR) {
            return systemError(errno);
        }
    }
    return {};
}

} // namespace

boost::system::error_code receiveAvailable(int fd, void* data, std::size_t size, std::size_t& done)
{
    auto* bytes = static_cast<unsigned char*>(data);
    return transferAvailable(size, done, [&](std::size_t from) {
        return ::recv(fd, bytes + from, size - from, MSG_DONTWAIT);
    });
}

boost::system::error_code sendAvailable(int fd, const void* data, std::size_t size, std::size_t& done)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    return transferAvailable(size, done, [&](std::size_t from) {
        // MSG_NOSIGNAL turns writing to a closed connection into an EPIPE error instead of a
        // SIGPIPE, which by default ends the process.
        return ::send(fd, bytes + from, size - from, MSG_DONTWAIT | MSG_NOSIGNAL);
    });
}

boost::system::error_code peekAvailable(int fd)
{
    for (;;) {
        unsigned char byte = 0;
        const auto seen = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (seen > 0) {
            return {};
        }
        if (seen == 0) {
            return boost::asio::error::eof;
        }
        if (wouldBlock(errno)) {
            return boost::asio::error::would_block;
        }
        if (errno != EINTR) {
            return systemError(errno);
        }
    }
}

} // namespace detail
} // namespace networking
