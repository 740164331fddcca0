/*
 * Gives connects, reads and writes on one PlainSocket a deadline, with one ReadinessWait shared by
 * them all. A transfer first asks beforeStart, then runs the matching function of the waiting
 * transfers, and passes both outcomes through throwIfFailed. adopt and release move a connected
 * descriptor in and out without closing it.
 */
#include <networking/detail/io/PlainStream.hpp>

#include <networking/detail/io/CallerThreadIo.hpp>
#include <networking/detail/io/WaitingTransfer.hpp>

#include <utility>

namespace networking {
namespace detail {

PlainStream::PlainStream(Networking& net) : waiting(net)
{
    requireCallerThread(net);
}

void PlainStream::connect(const Endpoint* begin, const Endpoint* end, SteadyClock::time_point deadline)
{
    connectEndpointsBefore(waiting, socket, begin, end, deadline);
}

void PlainStream::writeAll(const void* data, std::size_t size, SteadyClock::time_point deadline)
{
    // The transfer looks at the deadline only when it has to wait; without this check, data that
    // fits the socket buffer would be sent after it.
    throwIfFailed(socket, waiting.beforeStart(deadline));
    throwIfFailed(socket, sendAllBefore(waiting, nonBlockingDescriptor(socket), data, size, deadline));
}

void PlainStream::readAll(void* data, std::size_t size, SteadyClock::time_point deadline)
{
    throwIfFailed(socket, waiting.beforeStart(deadline));
    throwIfFailed(socket, receiveAllBefore(waiting, nonBlockingDescriptor(socket), data, size, deadline));
}

void PlainStream::readAllCounting(void* data,
                                  std::size_t size,
                                  SteadyClock::time_point deadline,
                                  std::size_t& received)
{
    // Zeroed before the first check, so that a failure there leaves no old count behind.
    received = 0;
    throwIfFailed(socket, waiting.beforeStart(deadline));
    throwIfFailed(socket,
                  receiveAllCountingBefore(waiting, nonBlockingDescriptor(socket), data, size, deadline, received));
}

void PlainStream::adopt(OwnedDescriptor connected) noexcept
{
    socket.adopt(std::move(connected));
}

OwnedDescriptor PlainStream::release() noexcept
{
    return socket.release();
}

void PlainStream::close() noexcept
{
    boost::system::error_code ignoredError;
    socket.close(ignoredError);
}

} // namespace detail
} // namespace networking
