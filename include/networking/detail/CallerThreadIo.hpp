#ifndef NETWORKING_DETAIL_CALLERTHREADIO_HPP
#define NETWORKING_DETAIL_CALLERTHREADIO_HPP

// Timed connect, write and read of a TCP socket performed on the calling
// thread, for callers that are not the loop thread. The syscalls run directly
// on the non-blocking descriptor and the caller waits for readiness itself, so
// no loop thread carries the kernel work of its callers, and no deadline timer
// can race the start of an operation: the deadline is a time on the monotonic
// clock that only this thread reads.

#include <networking/Networking.hpp>
#include <networking/detail/Clock.hpp>
#include <networking/detail/Transfer.hpp>

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <ctime>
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

inline boost::system::error_code lastSystemError()
{
    return systemError(errno);
}

/// Waits on the calling thread until a descriptor is ready, the deadline has
/// passed or the loop has stopped.
class ReadinessWait
{
public:
    enum class Outcome
    {
        ready,
        timedOut,
        loopStopped,
    };

    ReadinessWait(Networking& net, const boost::posix_time::time_duration& timeout)
        : net(net), policy(net.waitPolicy()), start(SteadyClock::now()), deadline(deadlineAfter(start, timeout))
    {}

    /// Whether the operation may start: not when its time is up before it
    /// began (zero or negative timeouts), nor on a stopped loop.
    Outcome beforeStart() const
    {
        if (deadline <= start) {
            return Outcome::timedOut;
        }
        return net.getIoService().stopped() ? Outcome::loopStopped : Outcome::ready;
    }

    Outcome wait(int fd, short events)
    {
        pollfd entry{fd, events, 0};
        const auto begun = SteadyClock::now();
        auto nextStopCheck = begun + STOP_CHECK_INTERVAL; // beforeStart() asked
        auto& spin = spinBudget(events);
        const auto spinEnd = policy == WaitPolicy::spin ? SteadyClock::time_point::max() : begun + spin;
        for (;;) {
            const auto now = SteadyClock::now();
            if (now >= deadline) {
                return Outcome::timedOut;
            }
            // stopped() takes the loop's lock: asked about once a millisecond.
            if (now >= nextStopCheck) {
                if (net.getIoService().stopped()) {
                    return Outcome::loopStopped;
                }
                nextStopCheck = now + STOP_CHECK_INTERVAL;
            }
            timespec pause{0, 0};
            if (now >= spinEnd) {
                const auto left = std::min<SteadyClock::duration>(deadline - now, BACKOFF_NAP);
                pause.tv_nsec = static_cast<long>(std::chrono::nanoseconds(left).count());
            }
            entry.revents = 0;
            const int result = ::ppoll(&entry, 1, &pause, nullptr);
            if (result > 0) {
                // A wait that a full spin would have caught earns the full
                // spin next time; a longer one halves it. So a thread whose
                // peer answers within microseconds keeps spinning, and one
                // whose waits are long (a busy server, many callers) sleeps
                // at once instead of burning the spin on every wait.
                const auto took = SteadyClock::now() - begun;
                spin = took <= BACKOFF_SPIN ? SteadyClock::duration(BACKOFF_SPIN) : spin / 2;
                return Outcome::ready; // also for errors and hang-ups: the syscall tells which
            }
            if (result < 0 && errno != EINTR) {
                throw boost::system::system_error(lastSystemError());
            }
        }
    }

private:
    // Under backoff: the longest spin before a wait sleeps, and the longest
    // sleep before it looks at the deadline and the loop again.
    static constexpr auto BACKOFF_SPIN = std::chrono::microseconds(50);
    static constexpr auto BACKOFF_NAP = std::chrono::milliseconds(1);
    static constexpr auto STOP_CHECK_INTERVAL = std::chrono::milliseconds(1);

    /// This thread's current spin for waits on `events`. Reads and writes
    /// are kept apart: a connect is usually quick even when answers are slow.
    static SteadyClock::duration& spinBudget(short events)
    {
        thread_local SteadyClock::duration forInput = BACKOFF_SPIN;
        thread_local SteadyClock::duration forOutput = BACKOFF_SPIN;
        return (events & POLLIN) != 0 ? forInput : forOutput;
    }

    Networking& net;
    const WaitPolicy policy;
    const SteadyClock::time_point start;
    const SteadyClock::time_point deadline;
};

/// Ends a caller-thread operation that cannot go on: the socket is closed,
/// as a deadline would have closed it, and the caller gets `code`.
template <typename Socket> [[noreturn]] void abandon(Socket& socket, const boost::system::error_code& code)
{
    boost::system::error_code ignoredError;
    socket.close(ignoredError);
    throw boost::system::system_error(code);
}

template <typename Socket> void throwUnlessReady(Socket& socket, ReadinessWait::Outcome outcome)
{
    if (outcome == ReadinessWait::Outcome::timedOut) {
        abandon(socket, boost::asio::error::operation_aborted);
    }
    if (outcome == ReadinessWait::Outcome::loopStopped) {
        abandon(socket, boost::asio::error::would_block);
    }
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
/// each, until one accepts; the error of the last attempt when none does.
template <typename Socket, typename EndpointIterator>
void connectOnThisThread(Networking& net,
                         Socket& socket,
                         EndpointIterator begin,
                         const EndpointIterator& end,
                         const boost::posix_time::time_duration& timeout)
{
    ReadinessWait waiting(net, timeout);
    throwUnlessReady(socket, waiting.beforeStart());
    boost::system::error_code lastError = boost::asio::error::not_found;
    for (; begin != end; ++begin) {
        const typename Socket::endpoint_type endpoint = *begin;
        boost::system::error_code ignoredError;
        socket.close(ignoredError);
        socket.open(endpoint.protocol(), lastError);
        if (lastError) {
            continue;
        }
        int fd = nonBlockingDescriptor(socket);
        if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) {
            return;
        }
        if (!wouldBlock(errno) && errno != EINTR) {
            lastError = lastSystemError();
            continue;
        }
        throwUnlessReady(socket, waiting.wait(fd, POLLOUT));
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
            error = errno;
        }
        if (error == 0) {
            return;
        }
        lastError = boost::system::error_code(error, boost::asio::error::get_system_category());
    }
    throw boost::system::system_error(lastError);
}

/// Moves every byte of `buffers` with `transferAvailable` (receiveAvailable
/// or sendAvailable), waiting for `events` whenever the socket would block.
template <typename Buffer, typename Socket, typename BufferSequence, typename TransferAvailable>
void transferAll(Networking& net,
                 Socket& socket,
                 const BufferSequence& buffers,
                 const boost::posix_time::time_duration& timeout,
                 short events,
                 TransferAvailable transferAvailable)
{
    ReadinessWait waiting(net, timeout);
    throwUnlessReady(socket, waiting.beforeStart());
    const int fd = nonBlockingDescriptor(socket);
    const auto last = boost::asio::buffer_sequence_end(buffers);
    for (auto next = boost::asio::buffer_sequence_begin(buffers); next != last; ++next) {
        const Buffer buffer(*next);
        std::size_t done = 0;
        for (;;) {
            const auto error = transferAvailable(fd, buffer.data(), buffer.size(), done);
            if (!error) {
                break;
            }
            if (error != boost::asio::error::would_block) {
                throw boost::system::system_error(error);
            }
            throwUnlessReady(socket, waiting.wait(fd, events));
        }
    }
}

/// Writes every byte of `buffers`.
template <typename Socket, typename ConstBufferSequence>
void writeOnThisThread(Networking& net,
                       Socket& socket,
                       const ConstBufferSequence& buffers,
                       const boost::posix_time::time_duration& timeout)
{
    transferAll<boost::asio::const_buffer>(net, socket, buffers, timeout, POLLOUT, sendAvailable);
}

/// Fills `buffers` completely; an orderly close of the peer before that is eof.
template <typename Socket, typename MutableBufferSequence>
void readOnThisThread(Networking& net,
                      Socket& socket,
                      const MutableBufferSequence& buffers,
                      const boost::posix_time::time_duration& timeout)
{
    transferAll<boost::asio::mutable_buffer>(net, socket, buffers, timeout, POLLIN, receiveAvailable);
}

} // namespace detail
} // namespace networking

#endif
