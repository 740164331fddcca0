#ifndef NETWORKING_DETAIL_IO_LOOPWAITER_HPP
#define NETWORKING_DETAIL_IO_LOOPWAITER_HPP

#include <networking/Networking.hpp>

#include <atomic>

namespace networking {
namespace detail {

/// Counts the calling thread as waiting on `net` for as long as it lives. The
/// destructor of the Networking stops the loop, which wakes every waiter, and
/// then waits for all of them to go before it releases the loop: so a waiter
/// may look at the loop until it leaves, and must not touch it after that.
class LoopWaiter
{
public:
    explicit LoopWaiter(Networking& net) noexcept : net(net)
    {
        net.loopWaiters.fetch_add(1, std::memory_order_relaxed);
    }

    // The decrement is the last touch of the Networking.
    ~LoopWaiter() { net.loopWaiters.fetch_sub(1, std::memory_order_release); }

    LoopWaiter(const LoopWaiter&) = delete;
    LoopWaiter& operator=(const LoopWaiter&) = delete;
    LoopWaiter(LoopWaiter&&) = delete;
    LoopWaiter& operator=(LoopWaiter&&) = delete;

    Networking& networking() const { return net; }

    /// True once the loop thread has left the loop for good, or the loop has
    /// been told to stop.
    bool loopStopped() const
    {
        return net.loopEnded.load(std::memory_order_acquire) || net.getIoService().stopped();
    }

    /// Readable once the loop thread has left the loop; never read from.
    int loopEndedDescriptor() const { return net.loopEndedEvent; }

private:
    Networking& net;
};

} // namespace detail
} // namespace networking

#endif
