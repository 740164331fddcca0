#include <networking/Networking.hpp>

#include <sched.h>

#include <chrono>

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

// Under WaitPolicy::backoff: how long a waiting thread spins before it sleeps
// (a loopback exchange step often completes within it), and the longest it
// sleeps before it looks at the loop again, which bounds what a lost wake-up
// can cost.
constexpr auto BACKOFF_SPIN = std::chrono::microseconds(50);
constexpr auto BACKOFF_NAP = std::chrono::milliseconds(1);

} // namespace

Networking::Networking(WaitPolicy policy) : policy(policy)
{
    // The guard exists before the thread starts, so the loop never finds
    // itself without work and returns early.
    work = std::make_unique<WorkGuard>(boost::asio::make_work_guard(ioService));
    thread = std::thread([this] {
        runLoop();
    });
}

Networking::~Networking()
{
    work.reset();
    ioService.stop();
    thread.join();
}

void Networking::runLoop()
{
    if (policy == WaitPolicy::backoff) {
        while (ioService.run_one() > 0) {
            wakeSleepers();
        }
        wakeSleepers(); // they find the loop stopped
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
    if (policy == WaitPolicy::backoff) {
        backOffUntil(condition);
    } else {
        spinUntil(condition);
    }
}

void Networking::spinUntil(const Condition& condition)
{
    // A pure busy wait: the loop thread publishes the result and this thread
    // sees it as soon as it is visible, without a wake-up of its own.
    // stopped() takes the loop's lock, which the loop thread takes for every
    // handler it runs, so asking it on every turn would make the spinner fight
    // the very thread it waits for. It is asked first, and then only every
    // STOP_CHECK_TURNS turns (a fraction of a millisecond).
    constexpr unsigned STOP_CHECK_TURNS = 1u << 16;
    for (unsigned turn = 0;; ++turn) {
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
        if (condition()) {
            return;
        }
    }
    for (;;) {
        // Counted as a sleeper before the condition is tested: a handler that
        // makes it true after the test then sees the count and wakes us.
        sleepers.fetch_add(1);
        std::uint64_t seen;
        {
            std::lock_guard<std::mutex> lock(sleepMutex);
            seen = wakeups;
        }
        if (condition()) {
            sleepers.fetch_sub(1);
            return;
        }
        {
            std::unique_lock<std::mutex> lock(sleepMutex);
            sleepCondition.wait_for(lock, BACKOFF_NAP, [&] {
                return wakeups != seen;
            });
        }
        sleepers.fetch_sub(1);
        if (ioService.stopped() || condition()) {
            return;
        }
    }
}

void Networking::wakeSleepers()
{
    // Orders the handler's stores before the load of the count, matching the
    // sleeper's increment before its test of the condition.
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
