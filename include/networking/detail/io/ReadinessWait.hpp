#ifndef NETWORKING_DETAIL_IO_READINESSWAIT_HPP
#define NETWORKING_DETAIL_IO_READINESSWAIT_HPP

// The one way a caller's thread waits for a descriptor: every stream of the
// caller's thread (the plain descriptor, and any transport on top of one)
// waits through it.

#include <networking/Networking.hpp>
#include <networking/detail/io/Clock.hpp>
#include <networking/detail/io/LoopWaiter.hpp>

#include <boost/system/error_code.hpp>

namespace networking {
namespace detail {

/// Waits on the calling thread, which is not `net`'s loop thread, until a
/// descriptor is ready, a deadline passes or the loop stops. Under
/// WaitPolicy::spin it polls without sleeping; under backoff it spins briefly,
/// then sleeps in the kernel on the descriptor and on the loop's end at once,
/// with no periodic wake-up. For as long as it lives the thread counts as
/// waiting on the loop, so destroying the Networking meanwhile ends its waits
/// with would_block instead of freeing the loop under it.
class ReadinessWait
{
public:
    explicit ReadinessWait(Networking& net) noexcept;

    /// Whether an operation may start: operation_aborted when `deadline` has
    /// come (zero or negative timeouts), would_block when the loop has
    /// stopped, success otherwise.
    boost::system::error_code beforeStart(SteadyClock::time_point deadline) const;

    /// Waits until `fd` has one of `events` (POLLIN, POLLOUT), an error or a
    /// hang-up: success (the next system call tells which);
    /// operation_aborted once `deadline` has passed; would_block once the
    /// loop has ended. Throws boost::system::system_error if poll fails.
    boost::system::error_code wait(int fd, short events, SteadyClock::time_point deadline);

    /// As wait(), throwing operation_aborted or would_block as
    /// boost::system::system_error: for a transport that waits between steps
    /// of its own.
    void untilReady(int fd, short events, SteadyClock::time_point deadline);

private:
    LoopWaiter waiter;
    const WaitPolicy policy;
};

} // namespace detail
} // namespace networking

#endif
