/*
 * One thread sleeps until the armed deadline and calls fail if that limit still stands; the other
 * methods change its state under the mutex.
 */
#include "Watchdog.hpp"

#include "FuzzFailure.hpp"

#include <utility>

namespace fuzzsupport {

Watchdog::Watchdog()
    : thread([this] {
          // Relies on thread being the last member declared, so the mutex and flags exist first.
          watch();
      })
{}

Watchdog::~Watchdog()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        ending = true;
    }
    changed.notify_one();
    thread.join();
}

void Watchdog::arm(Clock::duration limit, std::string armedFor)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        armed = true;
        deadline = Clock::now() + limit;
        what = std::move(armedFor);
    }
    changed.notify_one();
}

void Watchdog::disarm()
{
    // Needs no notify: the thread wakes at the old deadline and finds armed false.
    std::lock_guard<std::mutex> lock(mutex);
    armed = false;
}

void Watchdog::watch()
{
    std::unique_lock<std::mutex> lock(mutex);
    while (!ending) {
        if (!armed) {
            changed.wait(lock);
            continue;
        }
        // A copy, since arm can move deadline while the wait releases the mutex.
        const auto until = deadline;
        if (changed.wait_until(lock, until) == std::cv_status::timeout && armed && deadline == until &&
            Clock::now() >= until) {
            fail(what + " did not end in time");
        }
    }
}

} // namespace fuzzsupport
