#ifndef NETWORKING_UTILS_HPP
#define NETWORKING_UTILS_HPP

#include <networking/Duration.hpp>
#include <networking/Networking.hpp>
#include <networking/detail/io/CallerThreadIo.hpp>
#include <networking/detail/io/CallerThreadStream.hpp>
#include <networking/detail/io/Clock.hpp>
#include <networking/detail/io/LoopWaiter.hpp>
#include <networking/detail/io/PlainSocket.hpp>
#include <networking/detail/io/TransferAllAtOnce.hpp>

#include <boost/asio/buffer.hpp>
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
#include <chrono>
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

    /// As above, with a std::chrono duration (converted by toTimeDuration()).
    template <typename Rep, typename Period>
    void asyncWait(const std::chrono::duration<Rep, Period>& timeout, TimeoutCallback callback)
    {
        asyncWait(toTimeDuration(timeout), std::move(callback));
    }

    /// As asyncWait, expiring at `deadline` on the monotonic clock; a time
    /// already passed expires at once.
    void asyncWaitUntil(std::chrono::steady_clock::time_point deadline, TimeoutCallback callback);

    /// Disarms the timer for good: no callback runs after this returns.
    void disable();

private:
    void wait(TimeoutCallback callback);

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

// Each timed step has a limit: a timeout that runs from when the step starts
// (the forms below), or a deadline on the monotonic clock, fixed once for
// all the steps of a call (the client's). A step written once for both asks
// these three questions of its limit.
using Deadline = networking::detail::SteadyClock::time_point;

/// True when nothing may start any more.
inline bool noTimeLeft(const boost::posix_time::time_duration& timeout)
{
    return networking::detail::toSteadyDuration(timeout) == networking::detail::SteadyClock::duration::zero();
}
inline bool noTimeLeft(Deadline deadline)
{
    return networking::detail::SteadyClock::now() >= deadline;
}

/// The time by which a step that starts now must end.
inline Deadline deadlineOf(const boost::posix_time::time_duration& timeout)
{
    return networking::detail::deadlineAfter(networking::detail::SteadyClock::now(), timeout);
}
inline Deadline deadlineOf(Deadline deadline)
{
    return deadline;
}

/// Arms `timer` to call `expire` when the limit is reached.
inline void armUntil(DeadlineTimer& timer,
                     const boost::posix_time::time_duration& timeout,
                     DeadlineTimer::TimeoutCallback expire)
{
    timer.asyncWait(timeout, std::move(expire));
}
inline void armUntil(DeadlineTimer& timer, Deadline deadline, DeadlineTimer::TimeoutCallback expire)
{
    timer.asyncWaitUntil(deadline, std::move(expire));
}

/// timedAsyncSocketOperation, within a limit of either kind.
template <typename Limit, typename AsyncOperation, typename Socket, typename... Args>
void timedOperation(
    Networking& net, AsyncOperation asyncOperation, Socket& socket, const Limit& limit, Args&&... args)
{
    if (noTimeLeft(limit)) {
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
    auto result = std::make_shared<OperationResult>();

    auto closeSocket = [&socket] {
        boost::system::error_code ignoredError;
        socket.close(ignoredError);
    };
    auto abandon = [&] {
        deadline->disable();
        closeSocket();
    };
    auto start = [&] {
        armUntil(*deadline, limit, closeSocket);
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
// the loop thread, goes through timedOperation. A detail::PlainSocket, which
// no loop watches, takes only the caller-thread way, and so does a
// detail::CallerThreadStream, which does its own I/O.

template <typename Socket> using IsCallerThreadStream = std::is_base_of<networking::detail::CallerThreadStream, Socket>;

template <typename Socket> using IsPlainSocket = std::is_same<Socket, networking::detail::PlainSocket>;

/// connect, within a limit of either kind.
template <typename Limit, typename Socket, typename EndpointIterator>
void connectWithin(Networking& net,
                   Socket& socket,
                   const EndpointIterator& begin,
                   const EndpointIterator& end,
                   const Limit& limit)
{
    if constexpr (IsCallerThreadStream<Socket>::value) {
        using Endpoint = networking::detail::CallerThreadStream::Endpoint;
        if constexpr (std::is_convertible<EndpointIterator, const Endpoint*>::value) {
            socket.connect(begin, end, deadlineOf(limit));
        } else {
            const std::vector<Endpoint> endpoints(begin, end);
            socket.connect(endpoints.data(), endpoints.data() + endpoints.size(), deadlineOf(limit));
        }
    } else if constexpr (IsPlainSocket<Socket>::value) {
        networking::detail::requireCallerThread(net);
        networking::detail::connectOnThisThread(net, socket, begin, end, deadlineOf(limit));
    } else {
        if constexpr (networking::detail::IsTcpStreamSocket<Socket>::value) {
            if (networking::detail::runsOnCallerThread<Socket>(net)) {
                networking::detail::connectOnThisThread(net, socket, begin, end, deadlineOf(limit));
                return;
            }
        }
        auto asyncOperation = [](auto&&... arguments) {
            boost::asio::async_connect(std::forward<decltype(arguments)>(arguments)...);
        };
        timedOperation(net, asyncOperation, socket, limit, begin, end);
    }
}

/// write, within a limit of either kind.
template <typename Limit, typename SyncWriteStream, typename ConstBufferSequence>
void writeWithin(Networking& net, SyncWriteStream& stream, const ConstBufferSequence& buffers, const Limit& limit)
{
    if constexpr (IsCallerThreadStream<SyncWriteStream>::value) {
        const auto deadline = deadlineOf(limit);
        const auto last = boost::asio::buffer_sequence_end(buffers);
        for (auto next = boost::asio::buffer_sequence_begin(buffers); next != last; ++next) {
            const boost::asio::const_buffer buffer(*next);
            stream.writeAll(buffer.data(), buffer.size(), deadline);
        }
    } else if constexpr (IsPlainSocket<SyncWriteStream>::value) {
        networking::detail::requireCallerThread(net);
        networking::detail::writeOnThisThread(net, stream, buffers, deadlineOf(limit));
    } else {
        if constexpr (networking::detail::IsTcpStreamSocket<SyncWriteStream>::value) {
            if (networking::detail::runsOnCallerThread<SyncWriteStream>(net)) {
                networking::detail::writeOnThisThread(net, stream, buffers, deadlineOf(limit));
                return;
            }
        }
        auto asyncOperation = [](auto& stream, const auto& bufferSequence, auto&& handler) {
            boost::asio::async_write(stream,
                                     bufferSequence,
                                     networking::detail::TransferAllAtOnce(),
                                     std::forward<decltype(handler)>(handler));
        };
        timedOperation(net, asyncOperation, stream, limit, buffers);
    }
}

/// read, within a limit of either kind.
template <typename Limit, typename SyncReadStream, typename MutableBufferSequence>
void readWithin(Networking& net, SyncReadStream& stream, const MutableBufferSequence& buffers, const Limit& limit)
{
    if constexpr (IsCallerThreadStream<SyncReadStream>::value) {
        const auto deadline = deadlineOf(limit);
        const auto last = boost::asio::buffer_sequence_end(buffers);
        for (auto next = boost::asio::buffer_sequence_begin(buffers); next != last; ++next) {
            const boost::asio::mutable_buffer buffer(*next);
            stream.readAll(buffer.data(), buffer.size(), deadline);
        }
    } else if constexpr (IsPlainSocket<SyncReadStream>::value) {
        networking::detail::requireCallerThread(net);
        networking::detail::readOnThisThread(net, stream, buffers, deadlineOf(limit));
    } else {
        if constexpr (networking::detail::IsTcpStreamSocket<SyncReadStream>::value) {
            if (networking::detail::runsOnCallerThread<SyncReadStream>(net)) {
                networking::detail::readOnThisThread(net, stream, buffers, deadlineOf(limit));
                return;
            }
        }
        auto asyncOperation = [](auto& stream, const auto& bufferSequence, auto&& handler) {
            boost::asio::async_read(stream,
                                    bufferSequence,
                                    networking::detail::TransferAllAtOnce(),
                                    std::forward<decltype(handler)>(handler));
        };
        timedOperation(net, asyncOperation, stream, limit, buffers);
    }
}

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
    detail::timedOperation(net, std::move(asyncOperation), socket, timeout, std::forward<Args>(args)...);
}

/// Connects `socket` to the first endpoint of [begin, end) that accepts,
/// trying them in order, within `timeout`. An empty range throws not_found.
template <typename Socket, typename EndpointIterator>
void connect(Networking& net,
             Socket& socket,
             const EndpointIterator& begin,
             const EndpointIterator& end,
             const boost::posix_time::time_duration& timeout)
{
    detail::connectWithin(net, socket, begin, end, timeout);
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
    detail::writeWithin(net, stream, buffer, timeout);
}

/// Fills `buffer` completely within `timeout`.
template <typename SyncReadStream, typename MutableBufferSequence>
void read(Networking& net,
          SyncReadStream& stream,
          const MutableBufferSequence& buffer,
          const boost::posix_time::time_duration& timeout)
{
    detail::readWithin(net, stream, buffer, timeout);
}

/// connect(), write() and read() with a std::chrono duration, converted by
/// toTimeDuration(): the same rules for zero, negative and the largest values.
template <typename Socket, typename EndpointIterator, typename Rep, typename Period>
void connect(Networking& net,
             Socket& socket,
             const EndpointIterator& begin,
             const EndpointIterator& end,
             const std::chrono::duration<Rep, Period>& timeout)
{
    utils::connect(net, socket, begin, end, toTimeDuration(timeout));
}

template <typename Socket, typename EndpointIterator, typename Rep, typename Period>
void connect(Networking& net,
             Socket& socket,
             const EndpointIterator& endpointIterator,
             const std::chrono::duration<Rep, Period>& timeout)
{
    utils::connect(net, socket, endpointIterator, EndpointIterator(), toTimeDuration(timeout));
}

template <typename SyncWriteStream, typename ConstBufferSequence, typename Rep, typename Period>
void write(Networking& net,
           SyncWriteStream& stream,
           const ConstBufferSequence& buffer,
           const std::chrono::duration<Rep, Period>& timeout)
{
    utils::write(net, stream, buffer, toTimeDuration(timeout));
}

template <typename SyncReadStream, typename MutableBufferSequence, typename Rep, typename Period>
void read(Networking& net,
          SyncReadStream& stream,
          const MutableBufferSequence& buffer,
          const std::chrono::duration<Rep, Period>& timeout)
{
    utils::read(net, stream, buffer, toTimeDuration(timeout));
}

} // namespace utils
} // namespace networking

#endif
