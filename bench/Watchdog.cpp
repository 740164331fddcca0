/*
 * A timer thread ends the process with status 3 unless the destructor sets `done` and wakes it
 * within the limit read at construction.
 */
#include "Watchdog.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace bench {
namespace {

std::atomic<std::chrono::seconds::rep> limitSeconds{120};

} // namespace

void Watchdog::setLimit(std::chrono::seconds limit)
{
    limitSeconds = limit.count();
}

Watchdog::Watchdog(std::string what)
    : thread([this, what = std::move(what), limit = std::chrono::seconds(limitSeconds.load())] {
          std::unique_lock<std::mutex> lock(mutex);
          if (!condition.wait_for(lock, limit, [this] {
                  return done;
              })) {
              std::fprintf(stderr, "networking-bench: %s did not finish in time\n", what.c_str());
              std::_Exit(3);
          }
      })
{}

Watchdog::~Watchdog()
{
    {
        // Setting the flag under the mutex keeps the wake-up from falling between the waiter's
        // check and its sleep.
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    condition.notify_one();
    thread.join();
}

} // namespace bench
