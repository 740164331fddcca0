#include <networking/Networking.hpp>
#include <networking/detail/io/LoopWaiter.hpp>

#include "BackoffSpin.hpp"

#include <sys/eventfd.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

namespace networking {

namespace {

using Clock = std::chrono::steady_clock;

// How long the loop thread stays awake after a handler before it blocks in
// the kernel again, under WaitPolicy::spin. One call is a chain of short steps
// (start the connect, complete it, start the write, ...) a few microseconds
// apart; a thread that blocked between them would pay a full wake-up for each
// step. With fewer than 4 usable cores it does not linger: there it would
// take the core that a waiting caller spins on.
std::chrono::microseconds lingerTime()
{
    cpu_set_t usable;
    CPU_ZERO(&usable);
    if (::sched_getaffinity(0, sizeof usable, &usable) == 0 && CPU_COUNT(&usable) < 4) {
        return std::chrono::microseconds(0);
    }
    return std::chrono::microseconds(100);
}

using detail::BACKOFF_SPIN;

} // namespace

Networking::Networking(WaitPolicy policy) : policy(policy)
{
    loopEndedEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (loopEndedEvent < 0) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    // The guard exists before the thread starts, so the loop never finds
    // itself without work and returns early.
    work = std::make_unique<WorkGuard>(boost::asio::make_work_guard(ioService));
    try {
        thread = std::thread([this] {
            runLoop();
        });
    } catch (...) {
        ::close(loopEndedEvent);
        throw;
    }
}

Networking::~Networking()
{
    work.reset();
    ioService.stop();
    thread.join();
    // The loop's end woke every waiter; each is on its way out and touches
    // nothing once it has left. Rarely anyone is still here, and then only
    // for the few instructions to its exit.
    for (unsigned turn = 0; loopWaiters.load(std::memory_order_acquire) != 0; ++turn) {
        if (turn < 1000) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    ::close(loopEndedEvent);
}

void Networking::runLoop()
{
    if (policy == WaitPolicy::backoff) {
        while (ioService.run_one() > 0) {
            wakeSleepers();
        }
        endLoop();
        return;
    }
    static const auto LINGER = lingerTime();
    // run_one() blocks like run() and returns 0 only once the loop has stopped;
    // poll_one() never blocks and returns 0 when nothing was ready (or after a
    // stop, which the next run_one() then sees). With no linger this is run().
    while (ioService.run_one() > 0) {
        auto until = Clock::now() + LINGER;
        while (Clock::now() < until) {
            if (ioService.poll_one() > 0) {
                until = Clock::now() + LINGER;
            }
        }
    }
    endLoop();
}

void Networking::endLoop()
{
    loopEnded.store(true, std::memory_order_release);
    const std::uint64_t one = 1;
    // Cannot fail: the counter is far from full and nobody reads it.
    const auto written = ::write(loopEndedEvent, &one, sizeof one);
    static_cast<void>(written);
    wakeSleepers(); // they find the loop ended
}

void Networking::waitUntil(Condition condition)
{
    if (ioService.get_executor().running_in_this_thread()) {
        while (!ioService.stopped() && !condition()) {
            ioService.run_one();
            // A nested wait runs handlers too: whoever sleeps on this loop
            // may be waiting for one of them.
            if (policy == WaitPolicy::backoff) {
                wakeSleepers();
            }
        }
        return;
    }
    const detail::LoopWaiter waiting(*this);
    if (policy == WaitPolicy::backoff) {
        backOffUntil(condition);
    } else {
        spinUntil(condition);
    }
}

void Networking::spinUntil(const Condition& condition)
{
    // A pure busy wait: the loop thread publishes the result and this thread
    // sees it as soon as it is visible, without a wake-up of its own. The
    // loop's end is one flag on a line the loop thread writes once. A stop
    // asked while the loop thread is busy shows only in stopped(), which takes
    // the loop's lock, which the loop thread takes for every handler: asking
    // it on every turn would make the spinner fight the very thread it waits
    // for. It is asked first, and then only every STOP_CHECK_TURNS turns (a
    // fraction of a millisecond).
    constexpr unsigned STOP_CHECK_TURNS = 1u << 16;
    for (unsigned turn = 0;; ++turn) {
        if (loopEnded.load(std::memory_order_acquire)) {
            return;
        }
        if (turn % STOP_CHECK_TURNS == 0 && ioService.stopped()) {
            return;
        }
        if (condition()) {
            return;
        }
    }
}

void Networking::backOffUntil(const Condition& condition)
{
    if (ioService.stopped() || condition()) {
        return;
    }
    const auto spinEnd = Clock::now() + BACKOFF_SPIN;
    while (Clock::now() < spinEnd) {
        if (loopEnded.load(std::memory_order_acquire) || condition()) {
            return;
        }
    }
    for (;;) {
        // Counted as a sleeper before the condition and the loop's end are
        // tested, with a full fence between, as wakeSleepers() has between
        // the handler's stores and its load of the count: of the two threads
        // at least one sees the other's store. Either this test sees the
        // condition true (or the loop ended), or the loop thread sees the
        // count and wakes us. So no wake-up is lost and no nap is needed.
        sleepers.fetch_add(1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        std::uint64_t seen;
        {
            std::lock_guard<std::mutex> lock(sleepMutex);
            seen = wakeups;
        }
        if (loopEnded.load(std::memory_order_relaxed) || condition()) {
            sleepers.fetch_sub(1, std::memory_order_relaxed);
            return;
        }
        {
            std::unique_lock<std::mutex> lock(sleepMutex);
            sleepCondition.wait(lock, [&] {
                return wakeups != seen;
            });
        }
        sleepers.fetch_sub(1, std::memory_order_relaxed);
        if (loopEnded.load(std::memory_order_acquire) || ioService.stopped() || condition()) {
            return;
        }
    }
}

void Networking::wakeSleepers()
{
    // Orders the handler's stores (or the loop's end) before the load of the
    // count, matching the fence between a sleeper's increment and its test.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (sleepers.load(std::memory_order_relaxed) == 0) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(sleepMutex);
        ++wakeups;
    }
    sleepCondition.notify_all();
}

} // namespace networking
