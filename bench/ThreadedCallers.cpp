/*
 * Runs the timed part of a benchmark on K threads and reduces it to one RunResult. Each thread
 * makes its exchange function, warms up and waits; the main thread then takes the usage, opens the
 * start, sleeps until the last caller is done and takes the usage again. Callers stay alive until
 * the main thread releases them, so their teardown falls outside the measured span.
 */
#include "ThreadedCallers.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {

void callIfSet(const std::function<void()>& hook)
{
    // The test matters because calling an empty std::function throws, and a run without hooks
    // passes empty ones.
    if (hook) {
        hook();
    }
}

void settle()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

RunResult runCallers(const CallerFactory& makeCaller,
                     int callers,
                     std::uint64_t callsPerCaller,
                     std::uint64_t warmupPerCaller,
                     const RunHooks& hooks)
{
    struct PerCaller
    {
        std::vector<float> latenciesUs;
        std::uint64_t failures = 0;
        Clock::time_point finish;
    };
    // Sized once before any thread starts, so each thread can write its own element without a
    // lock; they are read after the joins.
    std::vector<PerCaller> results(static_cast<std::size_t>(callers));
    std::atomic<int> ready{0};
    // The main thread, and each caller that is done, sleep on these while
    // the others run, so that they add no wake-ups of their own to the figures.
    std::mutex finishMutex;
    std::condition_variable finishCondition;
    std::condition_variable releaseCondition;
    int finished = 0;
    bool released = false;
    std::atomic<bool> go{false};

    std::vector<std::thread> threads;
    for (int index = 0; index < callers; ++index) {
        threads.emplace_back([&, index] {
            auto& mine = results[static_cast<std::size_t>(index)];
            // Filled in now, so that its pages are resident before the timed
            // calls and the long run's memory figures show only the library.
            mine.latenciesUs.assign(callsPerCaller, 0.0f);
            Caller call;
            // An exception leaving the thread function would end the process. The replacement
            // caller also lets this thread reach `ready`, which the main thread waits for.
            try {
                call = makeCaller();
            } catch (const std::exception&) {
                call = [](protocol::VehicleId) {
                    return false; // every call of this caller counts as failed
                };
            }
            // The caller's number sits from bit 24 up and the call's below: index 2, call 5 gives
            // 0x03000005. Call numbers repeat after 16,777,216 calls.
            const auto base = static_cast<protocol::VehicleId>(index + 1) << 24;
            auto once = [&](std::uint64_t n) {
                const auto vehicleId = base | static_cast<protocol::VehicleId>(n & 0xFFFFFFu);
                try {
                    return call(vehicleId);
                } catch (const std::exception&) {
                    return false;
                }
            };
            // Failed warm-up calls are added to the result too, though their times are not kept.
            for (std::uint64_t n = 0; n < warmupPerCaller; ++n) {
                mine.failures += once(n) ? 0 : 1;
            }
            ++ready;
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (std::uint64_t n = 0; n < callsPerCaller; ++n) {
                const auto start = Clock::now();
                const bool ok = once(n);
                const auto end = Clock::now();
                mine.latenciesUs[n] = std::chrono::duration<float, std::micro>(end - start).count();
                mine.failures += ok ? 0 : 1;
            }
            mine.finish = Clock::now();
            std::unique_lock<std::mutex> lock(finishMutex);
            if (++finished == callers) {
                finishCondition.notify_one();
            }
            releaseCondition.wait(lock, [&] {
                return released;
            });
        });
    }

    while (ready.load() < callers) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    callIfSet(hooks.beforeStart);
    const Usage before = Usage::now();
    const auto start = Clock::now();
    go = true;
    {
        std::unique_lock<std::mutex> lock(finishMutex);
        finishCondition.wait(lock, [&] {
            return finished == callers;
        });
    }
    // Taken before the hook and the joins, so neither adds to the figures.
    const Usage after = Usage::now();
    callIfSet(hooks.between);
    {
        std::lock_guard<std::mutex> lock(finishMutex);
        // Set under the mutex, so a caller between its test and its wait cannot miss the wake-up.
        released = true;
    }
    releaseCondition.notify_all();
    for (auto& thread : threads) {
        thread.join();
    }

    std::vector<float> latencies;
    std::uint64_t failures = 0;
    Clock::time_point last = start;
    for (auto& mine : results) {
        latencies.insert(latencies.end(), mine.latenciesUs.begin(), mine.latenciesUs.end());
        failures += mine.failures;
        last = std::max(last, mine.finish);
    }
    // The span ends with the slowest caller's last call, not with the main thread's wake-up.
    return RunResult::of(latencies, failures, last - start, Usage::between(before, after));
}

} // namespace bench
