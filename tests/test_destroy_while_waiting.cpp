// Destroying a Networking while another thread waits on it: the wait ends
// with would_block (or, for waitUntil, returns), and the waiter touches
// nothing of the destroyed object. The waiter and the destroyer share one
// core, so the destroyer runs its whole destructor while the waiter is
// between two looks at the loop; under AddressSanitizer a waiter that still
// looks afterwards is a heap-use-after-free.

#include <networking/Networking.hpp>
#include <networking/ServiceClient.hpp>

#include "PlatoonCreateNetworkMessage.hpp"
#include "PlatoonCreateNetworkService.hpp"
#include "TestSupport.hpp"

#include <boost/asio/error.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace {

using networking::Networking;
using networking::WaitPolicy;
using Message = protocol::PlatoonCreateNetworkMessage;
using Client = networking::service::Client<protocol::PlatoonCreateNetworkService>;
namespace pt = boost::posix_time;

constexpr int REPETITIONS = 150;

/// Pins the calling thread to one core for as long as it lives, then
/// restores the cores it had.
class PinnedToOneCore
{
public:
    PinnedToOneCore()
    {
        if (::sched_getaffinity(0, sizeof before, &before) != 0) {
            throw std::runtime_error("sched_getaffinity failed");
        }
        int first = 0;
        while (!CPU_ISSET(first, &before)) {
            ++first;
        }
        pinTo(first);
    }

    ~PinnedToOneCore() { ::sched_setaffinity(0, sizeof before, &before); }

    PinnedToOneCore(const PinnedToOneCore&) = delete;
    PinnedToOneCore& operator=(const PinnedToOneCore&) = delete;

private:
    static void pinTo(int cpu)
    {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        if (::sched_setaffinity(0, sizeof one, &one) != 0) {
            throw std::runtime_error("sched_setaffinity failed");
        }
    }

    cpu_set_t before{};
};

/// What a waiter did on a Networking that was destroyed under it.
std::string outcomeOf(const std::function<void()>& wait)
{
    try {
        wait();
        return "returned";
    } catch (const boost::system::system_error& error) {
        return error.code() == boost::asio::error::would_block ? "would_block" : error.code().message();
    } catch (const std::exception& error) {
        return error.what();
    }
}

struct WaiterCase
{
    const char* name;
    WaitPolicy policy;
    /// Waits on `net` far longer than the test runs; sets `waiting` once inside.
    std::function<void(Networking& net, uint16_t silentPort, std::atomic<bool>& waiting)> wait;
    /// True when the waiter is inside its wait; may take `accepted`.
    std::function<bool(const testsupport::RawListener& silent, const std::atomic<bool>& waiting,
                       testsupport::Fd& accepted)>
        inside;
    const char* expected;
};

// The call is connected, so it waits in the send or the receive.
void callSilentServer(Networking& net, uint16_t port, std::atomic<bool>&)
{
    Client client(net);
    client.call("127.0.0.1", port, Message::followerRequest(1), pt::seconds(30));
}

bool callConnected(const testsupport::RawListener& silent, const std::atomic<bool>&, testsupport::Fd& accepted)
{
    accepted = silent.accept(std::chrono::seconds(10));
    return accepted.valid();
}

void waitForNothing(Networking& net, uint16_t, std::atomic<bool>& waiting)
{
    net.waitUntil([&waiting] {
        waiting = true;
        return false;
    });
}

bool conditionAsked(const testsupport::RawListener&, const std::atomic<bool>& waiting, testsupport::Fd&)
{
    return testsupport::eventually([&] {
        return waiting.load();
    });
}

TEST(DestroyWhileWaiting, EveryWaiterLeavesAndNothingIsUsedAfterTheDestructor)
{
    testsupport::RawListener silent; // the test accepts, nobody answers
    const WaiterCase cases[] = {
        {"blocking call, spin", WaitPolicy::spin, callSilentServer, callConnected, "would_block"},
        {"blocking call, backoff", WaitPolicy::backoff, callSilentServer, callConnected, "would_block"},
        {"waitUntil, spin", WaitPolicy::spin, waitForNothing, conditionAsked, "returned"},
        {"waitUntil, backoff", WaitPolicy::backoff, waitForNothing, conditionAsked, "returned"},
    };
    PinnedToOneCore pinned; // the loop thread and the waiter inherit the core
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        for (int repetition = 0; repetition < REPETITIONS; ++repetition) {
            auto net = std::make_unique<Networking>(entry.policy);
            std::atomic<bool> waiting{false};
            auto outcome = std::async(std::launch::async, [&, raw = net.get()] {
                return outcomeOf([&] {
                    entry.wait(*raw, silent.port(), waiting);
                });
            });
            testsupport::Fd accepted;
            ASSERT_TRUE(entry.inside(silent, waiting, accepted)) << "repetition " << repetition;
            // Alternate between destroying at once and once the waiter has
            // had the core for a while and gone to sleep.
            if (repetition % 2 == 1) {
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
            net.reset();
            ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
            EXPECT_EQ(outcome.get(), entry.expected) << "repetition " << repetition;
        }
    }
}

} // namespace
