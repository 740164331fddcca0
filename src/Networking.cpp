#include <networking/Networking.hpp>

#include <sched.h>

#include <chrono>

namespace networking {

namespace {

// How long the loop thread stays awake after a handler before it blocks in
// the kernel again. One call is a chain of short steps (start the connect,
// complete it, start the write, ...) a few microseconds apart; a thread that
// blocked between them would pay a full wake-up for each step. With fewer
// than 4 usable cores it does not linger: there it would take the core that a
// waiting caller spins on.
std::chrono::microseconds lingerTime()
{
    cpu_set_t usable;
    CPU_ZERO(&usable);
    if (::sched_getaffinity(0, sizeof usable, &usable) == 0 && CPU_COUNT(&usable) < 4) {
        return std::chrono::microseconds(0);
    }
    return std::chrono::microseconds(100);
}

void runLoop(boost::asio::io_context& ioService)
{
    static const auto LINGER = lingerTime();
    using Clock = std::chrono::steady_clock;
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

} // namespace

Networking::Networking()
{
    // The guard exists before the thread starts, so the loop never finds
    // itself without work and returns early.
    work = std::make_unique<WorkGuard>(boost::asio::make_work_guard(ioService));
    thread = std::thread([this] {
        runLoop(ioService);
    });
}

Networking::~Networking()
{
    work.reset();
    ioService.stop();
    thread.join();
}

void Networking::waitUntil(Condition condition)
{
    if (ioService.get_executor().running_in_this_thread()) {
        while (!ioService.stopped() && !condition()) {
            ioService.run_one();
        }
        return;
    }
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

} // namespace networking
