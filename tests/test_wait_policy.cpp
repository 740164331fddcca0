// The wait policies of Networking: what each promises a waiting thread, and
// that backoff's sleeping loses no wake-up and burns no core.

#include <networking/Networking.hpp>

#include "PlatoonCreateNetworkMessage.hpp"
#include "PlatoonCreateNetworkService.hpp"
#include "TestSupport.hpp"

#include <networking/ServiceClient.hpp>
#include <networking/ServiceServer.hpp>
#include <networking/Utils.hpp>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

using networking::Networking;
using networking::WaitPolicy;
using testsupport::Clock;
using testsupport::secondsSince;
namespace pt = boost::posix_time;
namespace utils = networking::utils;
using LocalSocket = boost::asio::local::stream_protocol::socket;
using Message = protocol::PlatoonCreateNetworkMessage;
using Server = networking::service::Server<protocol::PlatoonCreateNetworkService>;
using Client = networking::service::Client<protocol::PlatoonCreateNetworkService>;

double threadCpuSeconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

/// Runs `work(thread index)` on `threads` threads and joins them.
void onThreads(int threads, const std::function<void(int)>& work)
{
    std::vector<std::thread> running;
    for (int index = 0; index < threads; ++index) {
        running.emplace_back(work, index);
    }
    for (auto& thread : running) {
        thread.join();
    }
}

TEST(WaitPolicy, TheDefaultIsSpinAndAChosenPolicyIsKept)
{
    Networking byDefault;
    Networking spinning(WaitPolicy::spin);
    Networking backingOff(WaitPolicy::backoff);
    EXPECT_EQ(byDefault.waitPolicy(), WaitPolicy::spin);
    EXPECT_EQ(spinning.waitPolicy(), WaitPolicy::spin);
    EXPECT_EQ(backingOff.waitPolicy(), WaitPolicy::backoff);
}

// Many short waits from several threads at once, each for one handler of the
// loop: a wake-up lost between a sleeper's test and its sleep would show as a
// wait that never ends or that runs into its budget.
TEST(BackoffWaits, ManyShortWaitsFromSeveralThreadsAllEndPromptly)
{
    constexpr int THREADS = 4;
    constexpr int WAITS = 2000;
    Networking net(WaitPolicy::backoff);
    std::atomic<int> ended{0};
    std::vector<double> longest(THREADS, 0.0);
    onThreads(THREADS, [&](int index) {
        for (int n = 0; n < WAITS; ++n) {
            auto flag = std::make_shared<std::atomic<bool>>(false);
            // Half of the handlers come late enough that the waiter sleeps.
            const bool late = n % 2 == 1;
            boost::asio::post(net.getIoService(), [flag, late] {
                if (late) {
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
                flag->store(true);
            });
            const auto start = Clock::now();
            net.waitUntil([flag] {
                return flag->load();
            });
            longest[static_cast<std::size_t>(index)] =
                std::max(longest[static_cast<std::size_t>(index)], secondsSince(start));
            ended += flag->load() ? 1 : 0;
        }
    });
    EXPECT_EQ(ended.load(), THREADS * WAITS);
    EXPECT_LT(*std::max_element(longest.begin(), longest.end()), 1.0);
}

// The same through the library's timed operations: socket pairs whose I/O
// completes on the loop, and client calls to a server, all under backoff.
TEST(BackoffWaits, ManyShortTimedOperationsFromSeveralThreadsAllSucceed)
{
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 500;
    const auto budget = pt::seconds(5);
    Networking serverNet(WaitPolicy::backoff);
    Networking net(WaitPolicy::backoff);
    auto server = Server::create(serverNet);
    server->advertiseService("127.0.0.1", 0, [](const Server::Endpoint&, const Message& request) {
        return Message::acceptResponse(request.getVehicleId(), 7);
    });
    const auto port = server->localEndpoint().port();

    std::atomic<int> failures{0};
    std::vector<double> longest(THREADS, 0.0);
    onThreads(THREADS, [&](int index) {
        LocalSocket one(net.getIoService());
        LocalSocket other(net.getIoService());
        boost::asio::local::connect_pair(one, other);
        Client client(net);
        auto& mine = longest[static_cast<std::size_t>(index)];
        for (int n = 0; n < ROUNDS; ++n) {
            const auto start = Clock::now();
            try {
                const unsigned char sent[3] = {1, 2, static_cast<unsigned char>(n)};
                unsigned char received[3] = {};
                utils::write(net, one, boost::asio::buffer(sent), budget);
                utils::read(net, other, boost::asio::buffer(received), budget);
                const auto vehicle = static_cast<protocol::VehicleId>(index * ROUNDS + n);
                const auto response =
                    client.call("127.0.0.1", port, Message::followerRequest(vehicle), budget);
                if (received[2] != sent[2] || response.getVehicleId() != vehicle) {
                    ++failures;
                }
            } catch (const std::exception&) {
                ++failures;
            }
            mine = std::max(mine, secondsSince(start));
        }
    });
    server->stop();
    server.reset();
    EXPECT_EQ(failures.load(), 0);
    // Far below the budget: no step sat out its timeout.
    EXPECT_LT(*std::max_element(longest.begin(), longest.end()), 2.5);
}

// Under backoff, a waiting caller sleeps until there is something to see,
// with no periodic wake-up, whether it waits on the socket itself (a TCP call
// to a silent server, three seconds), in a timed operation that completes on
// the loop (a socket pair), or in waitUntil: a few spins and system calls,
// far under 10 ms of CPU.
TEST(BackoffWaits, ACallerWaitingOneSecondUsesWellUnderACore)
{
    Networking net(WaitPolicy::backoff);
    testsupport::RawListener silent; // the kernel completes the handshake; nobody answers
    LocalSocket one(net.getIoService());
    LocalSocket other(net.getIoService());
    boost::asio::local::connect_pair(one, other);

    const struct
    {
        const char* name;
        double seconds;
        std::function<void()> wait;
    } cases[] = {
        {"client call to a silent server",
         3.0,
         [&] {
             Client client(net);
             EXPECT_THROW(
                 client.call("127.0.0.1", silent.port(), Message::followerRequest(1), pt::seconds(3)),
                 boost::system::system_error);
         }},
        {"read of a silent socket pair",
         1.0,
         [&] {
             unsigned char buffer[1];
             EXPECT_THROW(utils::read(net, other, boost::asio::buffer(buffer), pt::seconds(1)),
                          boost::system::system_error);
         }},
        {"waitUntil a timer of one second",
         1.0,
         [&] {
             std::atomic<bool> expired{false};
             boost::asio::steady_timer timer(net.getIoService(), std::chrono::seconds(1));
             timer.async_wait([&](const boost::system::error_code&) {
                 expired = true;
             });
             net.waitUntil([&] {
                 return expired.load();
             });
         }},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        const auto start = Clock::now();
        const double cpuBefore = threadCpuSeconds();
        entry.wait();
        const double cpu = threadCpuSeconds() - cpuBefore;
        EXPECT_GE(secondsSince(start), entry.seconds * 0.9);
        EXPECT_LT(cpu, 0.01);
    }
}

} // namespace
