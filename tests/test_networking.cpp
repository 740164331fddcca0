/*
 * Checks how waitUntil and destruction behave on Networking, whose handlers run on a loop thread
 * separate from the test's. Tests post handlers to getIoService(), let them record progress in an
 * EventLog or in atomics, and poll from the test thread with eventually. The order of posts
 * matters: while one handler waits on the loop thread, a later one can run only if the wait itself
 * runs it. Tests that destroy a context hold it in a unique_ptr, so that reset() picks the moment,
 * and then look at what ran, what was dropped and what still works.
 */
#include <networking/Networking.hpp>

#include <networking/Utils.hpp>

#include "TestSupport.hpp"
#include "TestWaitPolicy.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using networking::Networking;
using testsupport::eventually;

/// Events recorded by several threads, read back in the order they happened.
class EventLog
{
public:
    void add(std::string event)
    {
        // Entries stand in the order in which threads got this lock, which is the order the tests
        // compare.
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(std::move(event));
    }

    // Hands out a copy made under the lock, so a test can compare the whole sequence while the
    // loop thread may still be adding to it.
    std::vector<std::string> snapshot() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }

    bool contains(const std::string& event) const
    {
        const auto all = snapshot();
        return std::find(all.begin(), all.end(), event) != all.end();
    }

private:
    // Mutable because the const snapshot() has to lock it too.
    mutable std::mutex mutex;
    std::vector<std::string> events;
};

using Events = std::vector<std::string>;

// The first handler holds the loop thread until released is true, and only the second sets it. The
// second therefore has to run from inside waitUntil; a wait that merely blocked would leave the
// log at "wait begins" and eventually would give up.
TEST(Networking, WaitOnTheLoopThreadKeepsServingOtherHandlers)
{
    Networking net{testsupport::testWaitPolicy()};
    EventLog log;
    bool released = false; // only touched on the loop thread

    boost::asio::post(net.getIoService(), [&] {
        log.add("wait begins");
        net.waitUntil([&] {
            return released;
        });
        log.add("wait ends");
    });
    boost::asio::post(net.getIoService(), [&] {
        log.add("other handler");
        released = true;
    });

    ASSERT_TRUE(eventually([&] {
        return log.contains("wait ends");
    }));
    EXPECT_EQ(log.snapshot(), (Events{"wait begins", "other handler", "wait ends"}));
}

TEST(Networking, ConditionAlreadyTrueOnTheLoopThreadRunsNoHandler)
{
    Networking net{testsupport::testWaitPolicy()};
    EventLog log;
    std::atomic<std::thread::id> conditionThread{};

    boost::asio::post(net.getIoService(), [&] {
        // Queued before the wait starts, so a wait that ran a handler ahead of testing its
        // condition would put "queued handler" first in the log.
        boost::asio::post(net.getIoService(), [&] {
            log.add("queued handler");
        });
        net.waitUntil([&] {
            conditionThread = std::this_thread::get_id();
            return true;
        });
        log.add("wait returned");
        EXPECT_EQ(conditionThread.load(), std::this_thread::get_id());
    });

    ASSERT_TRUE(eventually([&] {
        return log.contains("queued handler");
    }));
    EXPECT_EQ(log.snapshot(), (Events{"wait returned", "queued handler"}));
}

TEST(Networking, WaitOnAnotherThreadSpinsUntilTheLoopPublishes)
{
    Networking net{testsupport::testWaitPolicy()};
    std::atomic<bool> released{false};
    // Sticky: once a condition has run on a thread other than the caller's, later evaluations
    // cannot clear it. Atomic because such an evaluation would write it from that other thread.
    std::atomic<bool> evaluatedElsewhere{false};
    const auto caller = std::this_thread::get_id();

    // Already true: returns at once, evaluated on the calling thread.
    net.waitUntil([&] {
        evaluatedElsewhere = evaluatedElsewhere || std::this_thread::get_id() != caller;
        return true;
    });

    boost::asio::steady_timer timer(net.getIoService(), std::chrono::milliseconds(100));
    timer.async_wait([&](const boost::system::error_code&) {
        released = true;
    });
    // The clock starts after the timer is armed, so the measured wait can come out slightly under
    // 100 ms; the check below accepts 0.09 s.
    const auto start = testsupport::Clock::now();
    net.waitUntil([&] {
        evaluatedElsewhere = evaluatedElsewhere || std::this_thread::get_id() != caller;
        return released.load();
    });

    EXPECT_TRUE(released.load());
    EXPECT_GE(testsupport::secondsSince(start), 0.09);
    EXPECT_FALSE(evaluatedElsewhere.load());
}

TEST(Networking, NestedWaitsEndLastInFirstOut)
{
    Networking net{testsupport::testWaitPolicy()};
    EventLog log;
    bool outerReleased = false; // only touched on the loop thread
    bool innerReleased = false;
    auto& io = net.getIoService();

    boost::asio::post(io, [&] {
        log.add("outer begins");
        net.waitUntil([&] {
            return outerReleased;
        });
        log.add("outer ends");
    });
    boost::asio::post(io, [&] {
        log.add("inner begins");
        // This wait runs on the stack of the outer one. Both release handlers run inside it: after
        // "outer released" its own condition is still false, so nothing unwinds until
        // innerReleased is set. Then the inner handler finishes, and only after that can the outer
        // wait test its condition again.
        net.waitUntil([&] {
            return innerReleased;
        });
        log.add("inner ends");
    });
    // The outer wait is released first, yet it can only end once the inner
    // wait, which runs inside it, has ended.
    boost::asio::post(io, [&] {
        outerReleased = true;
        log.add("outer released");
    });
    boost::asio::post(io, [&] {
        innerReleased = true;
        log.add("inner released");
    });

    ASSERT_TRUE(eventually([&] {
        return log.contains("outer ends");
    }));
    EXPECT_EQ(
        log.snapshot(),
        (Events{
            "outer begins", "inner begins", "outer released", "inner released", "inner ends", "outer ends"}));
}

TEST(Networking, ExceptionFromANestedHandlerLeavesTheWait)
{
    Networking net{testsupport::testWaitPolicy()};
    EventLog log;
    std::atomic<bool> laterRan{false};

    boost::asio::post(net.getIoService(), [&] {
        try {
            // The condition never holds, so the exception is the only way out. The throwing
            // handler runs inside this wait, which lets its exception travel through waitUntil
            // into the catch below instead of reaching the loop.
            net.waitUntil([] {
                return false;
            });
            log.add("wait returned");
        } catch (const std::runtime_error& error) {
            log.add(std::string("caught: ") + error.what());
        }
    });
    boost::asio::post(net.getIoService(), [] {
        throw std::runtime_error("thrown by a handler");
    });

    ASSERT_TRUE(eventually([&] {
        return !log.snapshot().empty();
    }));
    EXPECT_EQ(log.snapshot(), (Events{"caught: thrown by a handler"}));

    // The loop goes on.
    boost::asio::post(net.getIoService(), [&] {
        laterRan = true;
    });
    EXPECT_TRUE(eventually([&] {
        return laterRan.load();
    }));
}

TEST(Networking, DestroyingTheContextEndsAWaitOnItsLoopThread)
{
    auto net = std::make_unique<Networking>(testsupport::testWaitPolicy());
    std::atomic<bool> waiting{false};
    std::atomic<bool> waitEnded{false};
    std::atomic<bool> handlerFinished{false};
    std::atomic<int> conditionCalls{0};

    // The raw pointer is captured because net.reset() clears the unique_ptr before it deletes the
    // object; reading net from the handler would race with that.
    boost::asio::post(net->getIoService(), [&, raw = net.get()] {
        waiting = true;
        raw->waitUntil([&] {
            ++conditionCalls;
            return false;
        });
        waitEnded = true;
        // The destructor must not return before this handler has finished.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        handlerFinished = true;
    });
    ASSERT_TRUE(eventually([&] {
        return waiting.load();
    }));
    // The flag is set just before waitUntil is called, so this pause gives the handler time to get
    // into the wait before destruction begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

    const auto start = testsupport::Clock::now();
    net.reset();
    const double destroyTook = testsupport::secondsSince(start);

    EXPECT_TRUE(waitEnded.load());
    EXPECT_TRUE(handlerFinished.load());
    // The handler sleeps 150 ms after its wait ends, and with a condition that stays false the
    // wait ends only through the destruction. A destructor that did not wait for the handler would
    // return well before 0.1 s.
    EXPECT_GE(destroyTook, 0.1);
    EXPECT_LT(destroyTook, 5.0);
    EXPECT_GE(conditionCalls.load(), 1);
}

TEST(Networking, DestroyingTheContextDiscardsQueuedWorkUnrun)
{
    auto net = std::make_unique<Networking>(testsupport::testWaitPolicy());
    auto& io = net->getIoService();
    std::atomic<bool> busy{false};
    std::atomic<bool> postedRan{false};
    std::atomic<bool> timerRan{false};
    // The tokens count the living copies of each handler: one reference here and one in the
    // closure. A count back at 1 shows that the closure was destroyed, which the flags alone
    // cannot tell from one that is still queued.
    auto postedToken = std::make_shared<int>(1);
    auto timerToken = std::make_shared<int>(2);

    // Keep the loop thread busy until the stop, so the next post stays queued.
    boost::asio::post(io, [&] {
        busy = true;
        // Spins on stopped() and not on a flag of the test, so the loop thread gets free only when
        // destruction stops the service. The reference io must not be used after net.reset().
        while (!io.stopped()) {
            std::this_thread::yield();
        }
    });
    ASSERT_TRUE(eventually([&] {
        return busy.load();
    }));
    boost::asio::post(io, [&postedRan, postedToken] {
        postedRan = true;
    });

    std::weak_ptr<networking::utils::DeadlineTimer> timer;
    {
        auto armed = networking::utils::DeadlineTimer::create(io);
        armed->asyncWait(boost::posix_time::hours(1), [&timerRan, timerToken] {
            timerRan = true;
        });
        // Only a weak reference outlives this block, so the timer staying alive afterwards shows
        // that its pending wait owns it.
        timer = armed;
    }
    EXPECT_EQ(postedToken.use_count(), 2);
    EXPECT_EQ(timerToken.use_count(), 2);
    EXPECT_FALSE(timer.expired());

    net.reset();

    EXPECT_FALSE(postedRan.load());
    EXPECT_FALSE(timerRan.load());
    EXPECT_EQ(postedToken.use_count(), 1);
    EXPECT_EQ(timerToken.use_count(), 1);
    EXPECT_TRUE(timer.expired());
}

TEST(Networking, ContextsRunIndependently)
{
    auto first = std::make_unique<Networking>(testsupport::testWaitPolicy());
    Networking second{testsupport::testWaitPolicy()};
    std::atomic<bool> firstBlocked{false};
    std::atomic<bool> releaseFirst{false};
    std::atomic<int> secondRan{0};

    boost::asio::post(first->getIoService(), [&] {
        firstBlocked = true;
        // This loop ignores the stop of its context and ends only through releaseFirst. While it
        // spins, the second context can make progress only on a thread of its own.
        while (!releaseFirst) {
            std::this_thread::yield();
        }
    });
    ASSERT_TRUE(eventually([&] {
        return firstBlocked.load();
    }));
    boost::asio::post(second.getIoService(), [&] {
        ++secondRan;
    });
    EXPECT_TRUE(eventually([&] {
        return secondRan == 1;
    }));

    // Must come before the reset: the destructor waits for a running handler, so destroying first
    // while it still spins would hang the test.
    releaseFirst = true;
    first.reset();
    boost::asio::post(second.getIoService(), [&] {
        ++secondRan;
    });
    EXPECT_TRUE(eventually([&] {
        return secondRan == 2;
    }));
}

} // namespace
