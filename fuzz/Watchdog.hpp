#ifndef NETWORKING_FUZZ_WATCHDOG_HPP
#define NETWORKING_FUZZ_WATCHDOG_HPP

// Aborts with a message (FuzzFailure.hpp) when an armed limit passes before
// it is disarmed, so that a hang reads as what hung rather than as
// libFuzzer's bare timeout. One limit at a time.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace fuzzsupport {

class Watchdog
{
public:
    using Clock = std::chrono::steady_clock;

    Watchdog();
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    /// Armed from construction to destruction.
    class Armed
    {
    public:
        Armed(Watchdog& watchdog, Clock::duration limit, std::string what) : watchdog(watchdog)
        {
            watchdog.arm(limit, std::move(what));
        }
        ~Armed() { watchdog.disarm(); }
        Armed(const Armed&) = delete;
        Armed& operator=(const Armed&) = delete;

    private:
        Watchdog& watchdog;
    };

private:
    void arm(Clock::duration limit, std::string what);
    void disarm();
    void watch();

    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false;
    bool ending = false;
    Clock::time_point deadline;
    std::string what;
    std::thread thread;
};

} // namespace fuzzsupport

#endif
