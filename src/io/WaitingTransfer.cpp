/*
 * Makes connect, send and receive last until they are done, fail or reach the deadline. Each tries
 * the system call first and turns to ReadinessWait only when the socket is not ready, so a
 * transfer that can finish at once costs no poll. What a failed wait returns is passed on
 * unchanged, and abandons recognizes it.
 */
#include <networking/detail/io/WaitingTransfer.hpp>

#include <networking/detail/io/Transfer.hpp>

#include <boost/asio/error.hpp>

#include <poll.h>

#include <cerrno>

namespace networking {
namespace detail {

boost::system::error_code
connectBefore(ReadinessWait& waiting, int fd, const sockaddr* address, socklen_t length, SteadyClock::time_point deadline)
{
    if (::connect(fd, address, length) == 0) {
        return {};
    }
    // An interrupted connect goes on in the kernel, so EINTR is waited out like EINPROGRESS
    // instead of calling connect again.
    if (!wouldBlock(errno) && errno != EINTR) {
        return systemError(errno);
    }
    if (const auto outcome = waiting.wait(fd, POLLOUT, deadline)) {
        return outcome;
    }
    // Being writable means only that the attempt has ended; SO_ERROR tells how.
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
        error = errno;
    }
    return error == 0 ? boost::system::error_code() : systemError(error);
}

namespace {

template <typename Data, typename TransferAvailable>
boost::system::error_code transferAllBefore(ReadinessWait& waiting,
                                            int fd,
                                            Data data,
                                            std::size_t size,
                                            SteadyClock::time_point deadline,
                                            short events,
                                            TransferAvailable transferAvailable,
                                            std::size_t& done)
{
    for (;;) {
        // done survives the waits: if 4 of 10 bytes move before would_block, the next call starts
        // at byte 4.
        const auto error = transferAvailable(fd, data, size, done);
        if (error != boost::asio::error::would_block) {
            return error;
        }
        if (const auto outcome = waiting.wait(fd, events, deadline)) {
            return outcome;
        }
    }
}

} // namespace

boost::system::error_code
sendAllBefore(ReadinessWait& waiting, int fd, const void* data, std::size_t size, SteadyClock::time_point deadline)
{
    std::size_t sent = 0;
    return transferAllBefore(waiting, fd, data, size, deadline, POLLOUT, sendAvailable, sent);
}

boost::system::error_code
receiveAllBefore(ReadinessWait& waiting, int fd, void* data, std::size_t size, SteadyClock::time_point deadline)
{
    std::size_t received = 0;
    return transferAllBefore(waiting, fd, data, size, deadline, POLLIN, receiveAvailable, received);
}

boost::system::error_code receiveAllCountingBefore(ReadinessWait& waiting,
                                                   int fd,
                                                   void* data,
                                                   std::size_t size,
                                                   SteadyClock::time_point deadline,
                                                   std::size_t& received)
{
    // The transfer adds to this count, so it must start at 0; after a failure it holds the bytes
    // that did arrive.
    received = 0;
    return transferAllBefore(waiting, fd, data, size, deadline, POLLIN, receiveAvailable, received);
}

bool abandons(const boost::system::error_code& outcome)
{
    // The wait gives operation_aborted for a passed deadline and would_block for the loop's end. A
    // would_block from the socket itself does not leave transferAllBefore, so there the two are
    // not confused.
    return outcome == boost::asio::error::operation_aborted || outcome == boost::asio::error::would_block;
}

} // namespace detail
} // namespace networking
