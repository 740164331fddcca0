#include <networking/detail/io/ReadinessWait.hpp>

#include <networking/detail/io/Transfer.hpp>

#include "BackoffSpin.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <ctime>

namespace networking {
namespace detail {

namespace {

/// This thread's current spin under backoff for waits on `events`. Reads and
/// writes are kept apart: a connect is usually quick even when answers are slow.
SteadyClock::duration& spinBudget(short events)
{
    thread_local SteadyClock::duration forInput = BACKOFF_SPIN;
    thread_local SteadyClock::duration forOutput = BACKOFF_SPIN;
    return (events & POLLIN) != 0 ? forInput : forOutput;
}

timespec toTimespec(SteadyClock::duration span)
{
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span);
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(span - seconds);
    timespec result{};
    result.tv_sec = static_cast<std::time_t>(seconds.count());
    result.tv_nsec = static_cast<long>(nanoseconds.count());
    return result;
}

} // namespace

ReadinessWait::ReadinessWait(Networking& net) noexcept : waiter(net), policy(net.waitPolicy()) {}

boost::system::error_code ReadinessWait::beforeStart(SteadyClock::time_point deadline) const
{
    if (SteadyClock::now() >= deadline) {
        return boost::asio::error::operation_aborted;
    }
    if (waiter.loopStopped()) {
        return boost::asio::error::would_block;
    }
    return {};
}

boost::system::error_code ReadinessWait::wait(int fd, short events, SteadyClock::time_point deadline)
{
    pollfd entries[2] = {{fd, events, 0}, {waiter.loopEndedDescriptor(), POLLIN, 0}};
    const auto begun = SteadyClock::now();
    auto& spin = spinBudget(events);
    const auto spinEnd = policy == WaitPolicy::spin ? SteadyClock::time_point::max() : begun + spin;
    for (;;) {
        const auto now = SteadyClock::now();
        if (now >= deadline) {
            return boost::asio::error::operation_aborted;
        }
        // While spinning, polls that return at once; then one sleep until
        // the deadline (none for an endless one), the descriptor or the loop's end.
        timespec pause{0, 0};
        const timespec* timeout = &pause;
        if (now >= spinEnd) {
            if (deadline == SteadyClock::time_point::max()) {
                timeout = nullptr;
            } else {
                pause = toTimespec(deadline - now);
            }
        }
        entries[0].revents = 0;
        entries[1].revents = 0;
        const int result = ::ppoll(entries, 2, timeout, nullptr);
        if (result > 0) {
            if (entries[1].revents != 0) {
                return boost::asio::error::would_block;
            }
            // A wait that a full spin would have caught earns the full spin
            // next time; a longer one halves it. So a thread whose peer
            // answers within microseconds keeps spinning, and one whose waits
            // are long (a busy server, many callers) sleeps at once instead
            // of burning the spin on every wait.
            const auto took = SteadyClock::now() - begun;
            spin = took <= BACKOFF_SPIN ? SteadyClock::duration(BACKOFF_SPIN) : spin / 2;
            return {}; // also for errors and hang-ups: the syscall tells which
        }
        if (result < 0 && errno != EINTR) {
            throw boost::system::system_error(systemError(errno));
        }
    }
}

void ReadinessWait::untilReady(int fd, short events, SteadyClock::time_point deadline)
{
    const auto outcome = wait(fd, events, deadline);
    if (outcome) {
        throw boost::system::system_error(outcome);
    }
}

} // namespace detail
} // namespace networking
