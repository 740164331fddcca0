#ifndef NETWORKING_NETWORKING_HPP
#define NETWORKING_NETWORKING_HPP

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace networking {

namespace detail {
class LoopWaiter;
}

/// How a thread that is not the loop thread waits for the loop.
enum class WaitPolicy
{
    /// Busy-waits: sees a result the moment it is published, at the cost of
    /// a core per waiting thread. The loop thread stays awake briefly after
    /// each handler, for the next step of a call.
    spin,
    /// Spins for a few tens of microseconds, then sleeps until the loop thread
    /// has run a handler (or, on a socket, until it is ready), the deadline
    /// passes or the loop stops, with no periodic wake-up. The loop thread
    /// blocks as soon as it has nothing to do. An idle loop and its waiting
    /// callers use no CPU.
    backoff,
};

/// An event loop and the one thread that runs it.
///
/// Every handler of the loop runs on that thread. Destroy the object on
/// another thread: the destructor stops the loop, joins the thread, lets every
/// thread still waiting on the loop leave (a blocking call with would_block)
/// and then discards queued handlers unrun. Start no new call meanwhile.
class Networking
{
public:
    using Condition = std::function<bool()>;

    /// Starts the loop thread. Throws std::system_error if no thread can be made.
    explicit Networking(WaitPolicy policy = WaitPolicy::spin);
    ~Networking();

    Networking(const Networking&) = delete;
    Networking& operator=(const Networking&) = delete;
    Networking(Networking&&) = delete;
    Networking& operator=(Networking&&) = delete;

    /// Returns once `condition()` holds or the loop has stopped.
    ///
    /// On the loop thread it runs queued handlers one at a time meanwhile, so
    /// waits nest and end last-in first-out; on any other thread it waits as
    /// waitPolicy() says. The condition is called on the calling thread.
    void waitUntil(Condition condition);

    WaitPolicy waitPolicy() const { return policy; }

    /// The loop: sockets, acceptors, resolvers and timers are made on it.
    boost::asio::io_context& getIoService() { return ioService; }

private:
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    friend class detail::LoopWaiter;

    void runLoop();
    void endLoop();
    void spinUntil(const Condition& condition);
    void backOffUntil(const Condition& condition);
    void wakeSleepers();

    const WaitPolicy policy;
    // Set once, by the loop thread as it leaves the loop; the eventfd becomes
    // readable at the same moment, for threads that sleep in poll().
    std::atomic<bool> loopEnded{false};
    int loopEndedEvent = -1;
    // Threads inside a wait on this loop (detail::LoopWaiter); the destructor
    // lets them all leave before anything they might touch goes. Its own cache
    // line: spinning waiters read loopEnded next to it.
    alignas(64) std::atomic<unsigned> loopWaiters{0};
    // Threads that sleep in backOffUntil(). The loop thread touches the mutex
    // only while someone sleeps, so a loop nobody waits on pays one load per
    // handler.
    alignas(64) std::atomic<unsigned> sleepers{0};
    std::uint64_t wakeups = 0; // guarded by sleepMutex
    std::mutex sleepMutex;
    std::condition_variable sleepCondition;

    boost::asio::io_context ioService;
    std::unique_ptr<WorkGuard> work;
    std::thread thread;
};

} // namespace networking

#endif
