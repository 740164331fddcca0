#ifndef NETWORKING_DETAIL_IO_CALLERTHREADIO_HPP
#define NETWORKING_DETAIL_IO_CALLERTHREADIO_HPP

// Timed connect, write and read of a TCP socket performed on the calling
// thread, for callers that are not the loop thread. The syscalls run directly
// on the non-blocking descriptor and the caller waits for readiness itself, so
// no loop thread carries the kernel work of its callers, and no deadline timer
// can race the start of an operation: the deadline is a time on the monotonic
// clock that only this thread reads, the time by which the step must end.
// What is not about the socket's type lives in WaitingTransfer and
// ReadinessWait.

#include <networking/Networking.hpp>
#include <networking/detail/io/Clock.hpp>
#include <networking/detail/io/ReadinessWait.hpp>
#include <networking/detail/io/WaitingTransfer.hpp>

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <type_traits>

namespace networking {
namespace detail {

template <typename Socket> struct IsTcpStreamSocket : std::false_type
{};

template <typename Executor>
struct IsTcpStreamSocket<boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>> : std::true_type
{};

/// True when an operation on a TCP socket is to run on the calling thread:
/// any thread but `net`'s loop thread, where waits nest and the loop goes on.
template <typename Socket> bool runsOnCallerThread(Networking& net)
{
    return IsTcpStreamSocket<Socket>::value && !net.getIoService().get_executor().running_in_this_thread();
}

/// Ends a caller-thread operation that cannot go on: the socket is closed,
/// as a deadline would have closed it, and the caller gets `code`.
template <typename Socket> [[noreturn]] void abandon(Socket& socket, const boost::system::error_code& code)
{
    boost::system::error_code ignoredError;
    socket.close(ignoredError);
    throw boost::system::system_error(code);
}

/// Throws the error of a step; a time-out or a stopped loop also closes the
/// socket, any other error leaves it as the failure left it.
template <typename Socket> void throwIfFailed(Socket& socket, const boost::system::error_code& outcome)
{
    if (!outcome) {
        return;
    }
    if (abandons(outcome)) {
        abandon(socket, outcome);
    }
    throw boost::system::system_error(outcome);
}

/// The descriptor of an open socket, switched to non-blocking if it is not yet.
template <typename Socket> int nonBlockingDescriptor(Socket& socket)
{
    if (!socket.is_open()) {
        throw boost::system::system_error(boost::asio::error::bad_descriptor);
    }
    if (!socket.native_non_blocking()) {
        socket.native_non_blocking(true);
    }
    return socket.native_handle();
}

/// Tries the endpoints of [begin, end) in order, reopening the socket for
/// each, until one accepts before `deadline`; the error of the last attempt
/// when none does (not_found for an empty range).
template <typename Socket, typename EndpointIterator>
void connectEndpointsBefore(ReadinessWait& waiting,
                            Socket& socket,
                            EndpointIterator begin,
                            const EndpointIterator& end,
                            SteadyClock::time_point deadline)
{
    throwIfFailed(socket, waiting.beforeStart(deadline));
    boost::system::error_code lastError = boost::asio::error::not_found;
    for (; begin != end; ++begin) {
        const typename Socket::endpoint_type endpoint = *begin;
        boost::system::error_code ignoredError;
        socket.close(ignoredError);
        socket.open(endpoint.protocol(), lastError);
        if (lastError) {
            continue;
        }
        lastError = connectBefore(waiting,
                                  nonBlockingDescriptor(socket),
                                  endpoint.data(),
                                  static_cast<socklen_t>(endpoint.size()),
                                  deadline);
        if (!lastError) {
            return;
        }
        if (abandons(lastError)) {
            abandon(socket, lastError);
        }
    }
    throw boost::system::system_error(lastError);
}

template <typename Socket, typename EndpointIterator>
void connectOnThisThread(Networking& net,
                         Socket& socket,
                         EndpointIterator begin,
                         const EndpointIterator& end,
                         SteadyClock::time_point deadline)
{
    ReadinessWait waiting(net);
    connectEndpointsBefore(waiting, socket, begin, end, deadline);
}

/// Moves every byte of `buffers` with `transferAll` (sendAllBefore or
/// receiveAllBefore) before `deadline`.
template <typename Buffer, typename Socket, typename BufferSequence, typename TransferAll>
void transferAll(Networking& net,
                 Socket& socket,
                 const BufferSequence& buffers,
                 SteadyClock::time_point deadline,
                 TransferAll transferAllBefore)
{
    ReadinessWait waiting(net);
    throwIfFailed(socket, waiting.beforeStart(deadline));
    const int fd = nonBlockingDescriptor(socket);
    const auto last = boost::asio::buffer_sequence_end(buffers);
    for (auto next = boost::asio::buffer_sequence_begin(buffers); next != last; ++next) {
        const Buffer buffer(*next);
        throwIfFailed(socket, transferAllBefore(waiting, fd, buffer.data(), buffer.size(), deadline));
    }
}

/// Writes every byte of `buffers`.
template <typename Socket, typename ConstBufferSequence>
void writeOnThisThread(Networking& net,
                       Socket& socket,
                       const ConstBufferSequence& buffers,
                       SteadyClock::time_point deadline)
{
    transferAll<boost::asio::const_buffer>(net, socket, buffers, deadline, sendAllBefore);
}

/// Fills `buffers` completely; an orderly close of the peer before that is eof.
template <typename Socket, typename MutableBufferSequence>
void readOnThisThread(Networking& net,
                      Socket& socket,
                      const MutableBufferSequence& buffers,
                      SteadyClock::time_point deadline)
{
    transferAll<boost::asio::mutable_buffer>(net, socket, buffers, deadline, receiveAllBefore);
}

} // namespace detail
} // namespace networking

#endif
