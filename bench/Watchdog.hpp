#ifndef NETWORKING_BENCH_WATCHDOG_HPP
#define NETWORKING_BENCH_WATCHDOG_HPP

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace bench {

/// Ends the process if a run has not finished within the run limit, so that
/// a hung exchange can never keep the benchmark (or CI) waiting.
class Watchdog
{
public:
    /// How long each run may take from now on (120 s to begin with).
    static void setLimit(std::chrono::seconds limit);

    explicit Watchdog(std::string what);
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    ~Watchdog();

private:
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;
    std::thread thread;
};

} // namespace bench

#endif
