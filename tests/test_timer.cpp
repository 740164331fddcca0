/*
 * Runs DeadlineTimer on the real loop of a Networking object and checks when its callback comes
 * and when it must not. Timers are armed from the test thread, or inside a handler where the order
 * on the loop matters; callbacks run on the loop thread and report through atomics or promises. A
 * check that something was not called first waits for a later event, such as a control timer, an
 * empty handler or a sleep. The last test needs no loop and checks only how durations convert.
 */
#include <networking/Utils.hpp>

#include <networking/Networking.hpp>
#include <networking/detail/io/Clock.hpp>

#include "TestSupport.hpp"
#include "TestWaitPolicy.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using networking::Networking;
using networking::utils::DeadlineTimer;
using testsupport::eventually;
namespace pt = boost::posix_time;

/// Runs `work` as a handler on the loop thread and waits until it has run.
template <typename Work> void onLoop(Networking& net, Work work)
{
    std::promise<void> done;
    auto finished = done.get_future();
    // Capturing by reference is fine because get() below keeps this frame alive until the handler
    // has run. For the same reason onLoop must not be called on the loop thread: it would wait for
    // a handler that cannot start.
    boost::asio::post(net.getIoService(), [&] {
        try {
            work();
            done.set_value();
        } catch (...) {
            // An exception from `work` is handed to the waiting test thread, where get() rethrows
            // it, instead of escaping into the loop.
            done.set_exception(std::current_exception());
        }
    });
    finished.get();
}

TEST(DeadlineTimer, DisabledTimerNeverCalls)
{
    Networking net{testsupport::testWaitPolicy()};
    std::atomic<int> disabledCalls{0};
    std::atomic<bool> controlFired{false};

    auto timer = DeadlineTimer::create(net.getIoService());
    timer->asyncWait(pt::milliseconds(100), [&] {
        ++disabledCalls;
    });
    timer->disable();
    timer->disable(); // harmless
    // Disarming is for good: a later wait arms nothing that calls.
    timer->asyncWait(pt::seconds(0), [&] {
        ++disabledCalls;
    });

    // Expiries run in order, so once this one has fired the others are past.
    auto control = DeadlineTimer::create(net.getIoService());
    // 300 ms lies well past the 100 ms of the disabled wait, so a callback that survived disable()
    // would have counted by now.
    control->asyncWait(pt::milliseconds(300), [&] {
        controlFired = true;
    });
    ASSERT_TRUE(eventually([&] {
        return controlFired.load();
    }));
    EXPECT_EQ(disabledCalls.load(), 0);
}

TEST(DeadlineTimer, DisabledWhileItsExpiryIsAlreadyQueuedNeverCalls)
{
    Networking net{testsupport::testWaitPolicy()};
    auto& io = net.getIoService();
    std::atomic<bool> called{false};
    // Starts as true so that the check below also fails if the handler of `later` never ran.
    std::atomic<bool> laterCancelled{true};
    std::atomic<bool> sentinelRan{false};

    auto timer = DeadlineTimer::create(io);
    // Both raw timers live on the loop thread only. `earlier` is due first,
    // so its handler runs while the expiries of `timer` and `later`, found
    // due in the same pass, are already queued behind it.
    boost::asio::steady_timer earlier(io);
    boost::asio::steady_timer later(io);

    onLoop(net, [&] {
        // One second in the past puts `earlier` ahead of the other two, which become due at about
        // now.
        earlier.expires_at(std::chrono::steady_clock::now() - std::chrono::seconds(1));
        timer->asyncWait(pt::seconds(0), [&] {
            called = true;
        });
        // Armed after `timer`, so it is due no sooner. If its expiry is found already queued, that
        // of `timer` was queued as well.
        later.expires_after(std::chrono::seconds(0));
        later.async_wait([&](const boost::system::error_code& error) {
            laterCancelled = error == boost::asio::error::operation_aborted;
        });
        earlier.async_wait([&](const boost::system::error_code&) {
            // cancel() acts as a probe: a wait still pending would complete with
            // operation_aborted, while one whose expiry is already queued keeps its success code.
            later.cancel();
            timer->disable();
            sentinelRan = true;
        });
        // Holds the loop thread until all three timers are due, so that its next pass finds them
        // together. Without the pause, `earlier` could run alone and the case under test would not
        // arise.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });

    ASSERT_TRUE(eventually([&] {
        return sentinelRan.load();
    }));
    onLoop(net, [] {}); // every expiry queued before this has been handled
    // Guards the test itself: were `later` cancelled, disable() would have met a wait that was
    // still pending, and the check below would prove less than it claims.
    EXPECT_FALSE(laterCancelled.load()) << "the expiry was not queued yet when the timer was disabled";
    EXPECT_FALSE(called.load());
}

TEST(DeadlineTimer, RearmingDropsTheFirstCallback)
{
    Networking net{testsupport::testWaitPolicy()};
    std::atomic<bool> firstCalled{false};
    // Negative means not fired yet, since elapsed time is at least zero.
    std::atomic<double> secondAt{-1.0};

    auto timer = DeadlineTimer::create(net.getIoService());
    const auto start = testsupport::Clock::now();
    timer->asyncWait(pt::milliseconds(100), [&] {
        firstCalled = true;
    });
    // Replaces the 100 ms wait. As this one ends later, a first callback that was not dropped
    // would have run before the checks.
    timer->asyncWait(pt::milliseconds(400), [&] {
        secondAt = testsupport::secondsSince(start);
    });

    ASSERT_TRUE(eventually([&] {
        return secondAt.load() >= 0.0;
    }));
    EXPECT_FALSE(firstCalled.load());
    // Leaves 10 ms of slack below the 400 ms; the upper bound is wide to allow for a slow machine.
    EXPECT_GE(secondAt.load(), 0.39);
    EXPECT_LT(secondAt.load(), 5.0);
}

TEST(DeadlineTimer, PendingWaitKeepsTheTimerAliveUntilItHasRun)
{
    Networking net{testsupport::testWaitPolicy()};
    std::weak_ptr<DeadlineTimer> observer;
    std::atomic<bool> called{false};
    std::atomic<bool> aliveInCallback{false};

    {
        auto timer = DeadlineTimer::create(net.getIoService());
        // Set before arming, because the callback reads `observer` on the loop thread. Being weak,
        // it does not keep the timer alive itself.
        observer = timer;
        timer->asyncWait(pt::milliseconds(100), [&] {
            // Stored before `called`, so once the test sees `called` this value is final.
            aliveInCallback = !observer.expired();
            called = true;
        });
    }
    EXPECT_FALSE(observer.expired());

    ASSERT_TRUE(eventually([&] {
        return called.load();
    }));
    EXPECT_TRUE(aliveInCallback.load());
    // Polled rather than checked once: `called` is set inside the callback, and the pending wait
    // may let go of the timer only after that callback returns.
    EXPECT_TRUE(eventually([&] {
        return observer.expired();
    }));
}

struct SpecialDuration
{
    const char* name;
    pt::time_duration timeout;
    bool firesAtOnce;
};

TEST(DeadlineTimer, SpecialDurationsFireAtOnceOrNever)
{
    const std::vector<SpecialDuration> cases = {
        {"zero", pt::seconds(0), true},
        {"one microsecond", pt::microseconds(1), true},
        {"negative", pt::seconds(-1), true},
        {"negative infinity", pt::time_duration(pt::neg_infin), true},
        {"not a date time", pt::time_duration(pt::not_a_date_time), true},
        {"positive infinity", pt::time_duration(pt::pos_infin), false},
        {"beyond the steady clock's range", pt::hours(3000000), false},
    };
    Networking net{testsupport::testWaitPolicy()};
    std::vector<DeadlineTimer::Ptr> timers;
    // Each callback shares ownership of its flag. Waits that do not fire are still pending at the
    // end, when this vector is destroyed before `net`.
    std::vector<std::shared_ptr<std::atomic<bool>>> fired;
    for (const auto& entry : cases) {
        fired.push_back(std::make_shared<std::atomic<bool>>(false));
        timers.push_back(DeadlineTimer::create(net.getIoService()));
        timers.back()->asyncWait(entry.timeout, [flag = fired.back()] {
            *flag = true;
        });
    }

    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (cases[i].firesAtOnce) {
            EXPECT_TRUE(eventually(
                [&] {
                    return fired[i]->load();
                },
                std::chrono::seconds(2)))
                << cases[i].name;
        }
    }
    // Gives the remaining timers time to fire wrongly, as they would if a huge timeout overflowed
    // into a past time point.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (!cases[i].firesAtOnce) {
            EXPECT_FALSE(fired[i]->load()) << cases[i].name;
        }
    }
}

// The deadline form: a time point on the monotonic clock, however it lies
// against now.
TEST(DeadlineTimer, WaitUntilATimePointExpiresThenAndNeverBefore)
{
    using networking::detail::SteadyClock;
    Networking net{testsupport::testWaitPolicy()};
    const auto start = SteadyClock::now();
    // min() less a positive clock reading does not fit the duration type, so "long past" catches a
    // wait computed by plain subtraction.
    const struct
    {
        const char* name;
        SteadyClock::time_point deadline;
        bool firesAtOnce;
    } cases[] = {
        {"long past", SteadyClock::time_point::min(), true},
        {"just past", start - std::chrono::milliseconds(1), true},
        {"now", start, true},
        {"the clock's end", SteadyClock::time_point::max(), false},
    };
    std::vector<DeadlineTimer::Ptr> timers;
    std::vector<std::shared_ptr<std::atomic<bool>>> fired;
    for (const auto& entry : cases) {
        fired.push_back(std::make_shared<std::atomic<bool>>(false));
        timers.push_back(DeadlineTimer::create(net.getIoService()));
        timers.back()->asyncWaitUntil(entry.deadline, [flag = fired.back()] {
            *flag = true;
        });
    }
    // Later than a timer armed for less time, and not before its time point.
    std::promise<SteadyClock::time_point> shorterFired;
    std::promise<std::pair<SteadyClock::time_point, bool>> laterFired;
    auto shorter = DeadlineTimer::create(net.getIoService());
    auto later = DeadlineTimer::create(net.getIoService());
    shorter->asyncWait(pt::milliseconds(100), [&shorterFired] {
        shorterFired.set_value(SteadyClock::now());
    });
    // Must be set before `later` is armed, as that callback reads it.
    auto shorterAt = shorterFired.get_future();
    // A zero wait_for only asks whether the shorter timer has already delivered its value, which
    // records the order of the two callbacks.
    later->asyncWaitUntil(start + std::chrono::milliseconds(250), [&laterFired, &shorterAt] {
        laterFired.set_value({SteadyClock::now(), shorterAt.wait_for(std::chrono::seconds(0)) ==
                                                      std::future_status::ready});
    });

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        if (cases[i].firesAtOnce) {
            EXPECT_TRUE(eventually(
                [&] {
                    return fired[i]->load();
                },
                std::chrono::seconds(2)))
                << cases[i].name;
        }
    }
    // The future may be taken after the callback has run; the promise keeps the value.
    auto laterAt = laterFired.get_future();
    ASSERT_EQ(laterAt.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto [at, afterTheShorter] = laterAt.get();
    EXPECT_TRUE(afterTheShorter);
    // No slack here: the deadline is a point on the same clock that the callback reads, so an
    // earlier reading means it fired too soon.
    EXPECT_GE(at, start + std::chrono::milliseconds(250));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        if (!cases[i].firesAtOnce) {
            EXPECT_FALSE(fired[i]->load()) << cases[i].name;
        }
    }
}

TEST(DeadlineTimer, DurationsConvertWithSaturation)
{
    using networking::detail::SteadyClock;
    using networking::detail::toSteadyDuration;
    const auto largest = SteadyClock::duration::max();
    const auto zero = SteadyClock::duration::zero();
    // The largest whole number of microseconds the steady duration holds.
    const std::int64_t maxMicros = std::chrono::duration_cast<std::chrono::microseconds>(largest).count();

    // With a steady clock counting nanoseconds in 64 bits, the limit is about 2562047 hours: two
    // million hours convert exactly, three million give the maximum. Rows one microsecond either
    // side of maxMicros pin the edge. Below zero the result is zero, as it is for not_a_date_time.
    const struct
    {
        const char* name;
        pt::time_duration timeout;
        SteadyClock::duration expected;
    } cases[] = {
        {"one microsecond", pt::microseconds(1), std::chrono::microseconds(1)},
        {"three seconds", pt::seconds(3), std::chrono::seconds(3)},
        {"two million hours", pt::hours(2000000), std::chrono::hours(2000000)},
        {"just below the range", pt::microseconds(maxMicros - 1), std::chrono::microseconds(maxMicros - 1)},
        {"just beyond the range", pt::microseconds(maxMicros + 1), largest},
        {"three million hours", pt::hours(3000000), largest},
        {"far beyond the range", pt::microseconds(INT64_C(1) << 62), largest},
        {"positive infinity", pt::time_duration(pt::pos_infin), largest},
        {"zero", pt::seconds(0), zero},
        {"minus one microsecond", pt::microseconds(-1), zero},
        {"minus three million hours", pt::hours(-3000000), zero},
        {"negative infinity", pt::time_duration(pt::neg_infin), zero},
        {"not a date time", pt::time_duration(pt::not_a_date_time), zero},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(toSteadyDuration(entry.timeout).count(), entry.expected.count()) << entry.name;
    }
}

} // namespace
