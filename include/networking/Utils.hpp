#ifndef NETWORKING_UTILS_HPP
#define NETWORKING_UTILS_HPP

#include <networking/Networking.hpp>
#include <networking/detail/io/CallerThreadIo.hpp>
#include <networking/detail/io/CallerThreadStream.hpp>
#include <networking/detail/io/Clock.hpp>
#include <networking/detail/io/LoopWaiter.hpp>
#include <networking/detail/io/PlainSocket.hpp>

#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace networking {
namespace utils {

/// A one-shot timer on a loop that calls its callback at expiry, unless
/// disable() came first. A pending wait keeps the timer alive, so the owner
/// may drop its Ptr at once.
class DeadlineTimer : public std::enable_shared_from_this<DeadlineTimer>
{
    struct PrivateTag
    {};

public:
    using Ptr = std::shared_ptr<DeadlineTimer>;
    using TimeoutCallback = std::function<void()>;

    DeadlineTimer(PrivateTag, boost::asio::io_context& ioService);

    DeadlineTimer(const DeadlineTimer&) = delete;
    DeadlineTimer& operator=(const DeadlineTimer&) = delete;
    DeadlineTimer(DeadlineTimer&&) = delete;
    DeadlineTimer& operator=(DeadlineTimer&&) = delete;

    static Ptr create(boost::asio::io_context& ioService);

    /// Arms the timer to call `callback` on the loop thread `timeout` from
    /// now; zero or less expires at once. Re-arming drops the earlier callback.
    /// The timer follows the monotonic clock. Not to overlap with disable().
    void asyncWait(const boost::posix_time::time_duration& timeout, TimeoutCallback callback);

    /// Disarms the timer for good: no callback runs after this returns.
    void disable();

private:
    boost::asio::steady_timer timer;
    std::atomic<bool> enabled{true};
};

namespace detail {

/// Shared by a timed call and its completion handler, so that a completion
/// that comes after the call has given up still writes into live memory.
struct OperationResult
{
    boost::system::error_code error = boost::asio::error::would_block;
    std::exception_ptr startFailure;
    std::atomic<bool> done{false};

    // Only the loop thread calls these; the first outcome wins.
    void complete(const boost::system::error_code& outcome)
    {
        if (!done.load(std::memory_order_relaxed)) {
            error = outcome;
            done.store(true, std::memory_order_release);
        }
    }

    void fail(std::exception_ptr failure)
    {
        if (!done.load(std::memory_order_relaxed)) {
            startFailure = std::move(failure);
            done.store(true, std::memory_order_release);
        }
    }
};

} // namespace detail

/// Starts `asyncOperation(socket, args..., handler)` and blocks until it
/// completes or `timeout` has passed, whichever is first.
///
/// The deadline closes the socket, which aborts the operation; the completion
/// disarms the deadline and stores the result. Arming and starting both run on
/// the loop thread (inline when the caller is on it), so the deadline never
/// touches the socket while the operation is being started, and an operation
/// is always started before its deadline can fire.
///
/// Throws boost::system::system_error: the operation's own error;
/// operation_aborted on a timeout; would_block when the loop stopped first.
template <typename AsyncOperation, typename Socket, typename... Args>
void timedAsyncSocketOperation(Networking& net,
                               AsyncOperation asyncOperation,
                               Socket& socket,
                               const boost::posix_time::time_duration& timeout,
                               Args&&... args)
{
    if (networking::detail::toSteadyDuration(timeout) == networking::detail::SteadyClock::duration::zero()) {
        // Out of time before it began: nothing is started, so the peer sees
        // nothing, and the socket is closed as the deadline would close it.
        boost::system::error_code ignoredError;
        socket.close(ignoredError);
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    // Declared first, so that it goes last: until then the loop is there,
    // also for the timer's destruction, even if the Networking is being
    // destroyed meanwhile.
    const networking::detail::LoopWaiter waiting(net);
    auto& ioService = net.getIoService();
    auto deadline = DeadlineTimer::create(ioService);
    auto result = std::make_shared<detail::OperationResult>();

    auto closeSocket = [&socket] {
        boost::system::error_code ignoredError;
        socket.close(ignoredError);
    };
    auto abandon = [&] {
        deadline->disable();
        closeSocket();
    };
    auto start = [&] {
        deadline->asyncWait(timeout, closeSocket);
        asyncOperation(socket,
                       std::forward<Args>(args)...,
                       [deadline, result](const boost::system::error_code& error, auto&&...) {
                           deadline->disable();
                           result->complete(error);
                       });
    };
    const auto finished = [&result] {
        return result->done.load(std::memory_order_acquire);
    };

    if (ioService.get_executor().running_in_this_thread()) {
        try {
            start();
            net.waitUntil(finished);
        } catch (...) {
            abandon();
            throw;
        }
        if (!finished()) {
            // The loop stopped under us: nothing may go on with the socket.
            abandon();
        }
    } else {
        boost::asio::post(ioService, [&start, &abandon, result] {
            try {
                start();
            } catch (...) {
                abandon();
                result->fail(std::current_exception());
            }
        });
        net.waitUntil(finished);
    }

    if (!finished()) {
        throw boost::system::system_error(boost::asio::error::would_block);
    }
    if (result->startFailure) {
        std::rethrow_exception(result->startFailure);
    }
    if (result->error) {
        throw boost::system::system_error(result->error);
    }
    if (!socket.is_open()) {
        // The deadline won the race against a completion that succeeded.
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
}

// connect, write and read of a TCP socket called on a thread other than the
// loop thread do their syscalls on that thread (detail/io/CallerThreadIo.hpp),
// with the same outcomes and error codes; everything else, and every call on
// the loop thread, goes through timedAsyncSocketOperation. A
// detail::PlainSocket, which no loop watches, takes only the caller-thread way,
// and so does a detail::CallerThreadStream, which does its own I/O.

/// Connects `socket` to the first endpoint of [begin, end) that accepts,
/// trying them in order, within `timeout`. An empty range throws not_found.
template <typename Socket, typename EndpointIterator>
void connect(Networking& net,
             Socket& socket,
             const EndpointIterator& begin,
             const EndpointIterator& end,
             const boost::posix_time::time_duration& timeout)
{
    if constexpr (networking::detail::IsTcpStreamSocket<Socket>::value) {
        if (networking::detail::runsOnCallerThread<Socket>(net)) {
            networking::detail::connectOnThisThread(net, socket, begin, end, timeout);
            return;
        }
    }
    auto asyncOperation = [](auto&&... arguments) {
        boost::asio::async_connect(std::forward<decltype(arguments)>(arguments)...);
    };
    timedAsyncSocketOperation(net, asyncOperation, socket, timeout, begin, end);
}

template <typename EndpointIterator>
void connect(Networking& net,
             networking::detail::PlainSocket& socket,
             const EndpointIterator& begin,
             const EndpointIterator& end,
             const boost::posix_time::time_duration& timeout)
{
    networking::detail::requireCallerThread(net);
    networking::detail::connectOnThisThread(net, socket, begin, end, timeout);
}

/// A stream of the caller's thread connects itself, within one deadline.
template <typename EndpointIterator>
void connect(Networking&,
             networking::detail::CallerThreadStream& stream,
             const EndpointIterator& begin,
             const EndpointIterator& end,
             const boost::posix_time::time_duration& timeout)
{
    using Endpoint = networking::detail::CallerThreadStream::Endpoint;
    const auto deadline = networking::detail::deadlineAfter(networking::detail::SteadyClock::now(), timeout);
    if constexpr (std::is_convertible<EndpointIterator, const Endpoint*>::value) {
        stream.connect(begin, end, deadline);
    } else {
        const std::vector<Endpoint> endpoints(begin, end);
        stream.connect(endpoints.data(), endpoints.data() + endpoints.size(), deadline);
    }
}

/// Connects `socket` to an endpoint of a resolved list, from
/// `endpointIterator` to its end, within `timeout`.
template <typename Socket, typename EndpointIterator>
void connect(Networking& net,
             Socket& socket,
             const EndpointIterator& endpointIterator,
             const boost::posix_time::time_duration& timeout)
{
    utils::connect(net, socket, endpointIterator, EndpointIterator(), timeout);
}

/// Writes every byte of `buffer` within `timeout`.
template <typename SyncWriteStream, typename ConstBufferSequence>
void write(Networking& net,
           SyncWriteStream& stream,
           const ConstBufferSequence& buffer,
           const boost::posix_time::time_duration& timeout)
{
    if constexpr (networking::detail::IsTcpStreamSocket<SyncWriteStream>::value) {
        if (networking::detail::runsOnCallerThread<SyncWriteStream>(net)) {
            networking::detail::writeOnThisThread(net, stream, buffer, timeout);
            return;
        }
    }
    auto asyncOperation = [](auto&&... arguments) {
        boost::asio::async_write(std::forward<decltype(arguments)>(arguments)...);
    };
    timedAsyncSocketOperation(net, asyncOperation, stream, timeout, buffer);
}

template <typename ConstBufferSequence>
void write(Networking& net,
           networking::detail::PlainSocket& stream,
           const ConstBufferSequence& buffer,
           const boost::posix_time::time_duration& timeout)
{
    networking::detail::requireCallerThread(net);
    networking::detail::writeOnThisThread(net, stream, buffer, timeout);
}

template <typename ConstBufferSequence>
void write(Networking&,
           networking::detail::CallerThreadStream& stream,
           const ConstBufferSequence& buffers,
           const boost::posix_time::time_duration& timeout)
{
    const auto deadline = networking::detail::deadlineAfter(networking::detail::SteadyClock::now(), timeout);
    const auto last = boost::asio::buffer_sequence_end(buffers);
    for (auto next = boost::asio::buffer_sequence_begin(buffers); next != last; ++next) {
        const boost::asio::const_buffer buffer(*next);
        stream.writeAll(buffer.data(), buffer.size(), deadline);
    }
}

/// Fills `buffer` completely within `timeout`.
template <typename SyncReadStream, typename MutableBufferSequence>
void read(Networking& net,
          SyncReadStream& stream,
          const MutableBufferSequence& buffer,
          const boost::posix_time::time_duration& timeout)
{
    if constexpr (networking::detail::IsTcpStreamSocket<SyncReadStream>::value) {
        if (networking::detail::runsOnCallerThread<SyncReadStream>(net)) {
            networking::detail::readOnThisThread(net, stream, buffer, timeout);
            return;
        }
    }
    auto asyncOperation = [](auto&&... arguments) {
        boost::asio::async_read(std::forward<decltype(arguments)>(arguments)...);
    };
    timedAsyncSocketOperation(net, asyncOperation, stream, timeout, buffer);
}

template <typename MutableBufferSequence>
void read(Networking& net,
          networking::detail::PlainSocket& stream,
          const MutableBufferSequence& buffer,
          const boost::posix_time::time_duration& timeout)
{
    networking::detail::requireCallerThread(net);
    networking::detail::readOnThisThread(net, stream, buffer, timeout);
}

template <typename MutableBufferSequence>
void read(Networking&,
          networking::detail::CallerThreadStream& stream,
          const MutableBufferSequence& buffers,
          const boost::posix_time::time_duration& timeout)
{
    const auto deadline = networking::detail::deadlineAfter(networking::detail::SteadyClock::now(), timeout);
    const auto last = boost::asio::buffer_sequence_end(buffers);
    for (auto next = boost::asio::buffer_sequence_begin(buffers); next != last; ++next) {
        const boost::asio::mutable_buffer buffer(*next);
        stream.readAll(buffer.data(), buffer.size(), deadline);
    }
}

} // namespace utils
} // namespace networking

#endif
