// Request callbacks that are C++20 coroutines: run on the server's loop, they
// await other calls without blocking it, in both ways of serving.

// Boost 1.74's awaitable.hpp uses std::exchange without including this.
#include <utility>

#include <networking/Networking.hpp>
#include <networking/ServiceClient.hpp>
#include <networking/ServiceServer.hpp>

#include "PlatoonCreateNetworkService.hpp"
#include "TestSupport.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Message = protocol::PlatoonCreateNetworkMessage;
using Service = protocol::PlatoonCreateNetworkService;
using Client = networking::service::Client<Service>;
using Server = networking::service::Server<Service>;
using namespace std::chrono_literals;

// Must be called from another thread: on the loop's own thread the wait would block the very
// handler it waits for.
std::thread::id loopThreadOf(networking::Networking& net)
{
    std::promise<std::thread::id> id;
    boost::asio::post(net.getIoService(), [&id] {
        id.set_value(std::this_thread::get_id());
    });
    return id.get_future().get();
}

// The parameter is the server's maxConcurrentExchanges.
class AnswerCoroutine : public ::testing::TestWithParam<std::size_t>
{};

// Sends 16 calls through a proxy whose callback awaits a backend, then checks that the answers
// came from the backend and that each coroutine resumed on the proxy's loop thread.
TEST_P(AnswerCoroutine, ProxyAwaitsTheBackendOnItsLoop)
{
    networking::Networking backendLoop;
    auto backend = Server::create(backendLoop);
    backend->advertiseService("127.0.0.1", 0, [](const Server::Endpoint&, const Message& request) {
        // Adding 1000 marks the answer as the backend's: vehicle 3 must come back with platoon
        // 1003.
        return Message::acceptResponse(request.getVehicleId(), request.getVehicleId() + 1000);
    });
    const auto backendPort = backend->localEndpoint().port();

    networking::Networking proxyLoop;
    // Shares the proxy's loop, so the awaited call completes on the thread that also serves the
    // proxy's exchanges.
    Client toBackend(proxyLoop);
    Server::Options options;
    options.maxConcurrentExchanges = GetParam();
    auto proxy = Server::create(proxyLoop, options);
    std::mutex seenMutex;
    std::vector<std::thread::id> threads;
    proxy->advertiseService(
        "127.0.0.1",
        0,
        [&](const Server::Peer&, const Message& request) -> boost::asio::awaitable<Message> {
            // The coroutine is suspended here and the loop is free for other exchanges. The 10 s
            // budget is shorter than the caller's 20 s, which is shorter than the test's 30 s
            // wait, so the innermost failure shows first.
            const auto answer = co_await toBackend.asyncCall(
                "127.0.0.1", backendPort, request, boost::posix_time::seconds(10), boost::asio::use_awaitable);
            {
                // The scope releases the mutex before the coroutine ends, and no lock is held
                // across a co_await.
                std::lock_guard<std::mutex> lock(seenMutex);
                // Recorded after the co_await, so it is the thread the coroutine resumed on.
                threads.push_back(std::this_thread::get_id());
            }
            co_return answer;
        });
    const auto proxyPort = proxy->localEndpoint().port();

    networking::Networking callerLoop;
    Client caller(callerLoop);
    constexpr protocol::VehicleId CALLS = 16;
    // One promise per call. Vehicles count from 1, so vehicle 16 uses answers[15].
    std::vector<std::promise<Message>> answers(CALLS);
    std::atomic<int> failures{0};
    // All calls are started before the first wait, so they overlap at the proxy.
    for (protocol::VehicleId vehicle = 1; vehicle <= CALLS; ++vehicle) {
        caller.asyncCall("127.0.0.1",
                         proxyPort,
                         Message::followerRequest(vehicle),
                         boost::posix_time::seconds(20),
                         [&, vehicle](const boost::system::error_code& error, Message response) {
                             if (error) {
                                 ++failures;
                             }
                             // Set on failure too; otherwise the test would sit out its wait. The
                             // failure itself shows in the counter.
                             answers[vehicle - 1].set_value(response);
                         });
    }
    for (protocol::VehicleId vehicle = 1; vehicle <= CALLS; ++vehicle) {
        auto answer = answers[vehicle - 1].get_future();
        ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
        const auto response = answer.get();
        EXPECT_EQ(response.getVehicleId(), vehicle);
        EXPECT_EQ(response.getPlatoonId(), vehicle + 1000);
    }
    EXPECT_EQ(failures.load(), 0);
    // Asked for before seenMutex is taken: a coroutine waiting for that mutex would hold up the
    // loop, and the posted handler would not run.
    const auto proxyThread = loopThreadOf(proxyLoop);
    std::lock_guard<std::mutex> lock(seenMutex);
    // One entry per call shows that each request went through the coroutine once.
    ASSERT_EQ(threads.size(), CALLS);
    for (const auto& id : threads) {
        EXPECT_EQ(id, proxyThread);
    }
    proxy->stop();
    backend->stop();
}

// Vehicle 1 makes the coroutine throw and vehicle 2 gets an answer, so one failed exchange must
// not stop the server from serving the next.
TEST_P(AnswerCoroutine, WhatItThrowsFailsTheExchange)
{
    networking::Networking serverLoop;
    Server::Options options;
    options.maxConcurrentExchanges = GetParam();
    auto server = Server::create(serverLoop, options);
    std::mutex reportsMutex;
    std::vector<boost::system::error_code> reports;
    server->advertiseService(
        "127.0.0.1",
        0,
        [](const Server::Peer&, const Message& request) -> boost::asio::awaitable<Message> {
            if (request.getVehicleId() == 1) {
                // The co_return below makes this lambda a coroutine, so the exception comes out
                // where its awaitable is awaited, not from the call of the lambda.
                throw boost::system::system_error(
                    boost::system::errc::make_error_code(boost::system::errc::permission_denied));
            }
            co_return Message::acceptResponse(request.getVehicleId(), 5);
        },
        [&](const boost::system::system_error& error) {
            std::lock_guard<std::mutex> lock(reportsMutex);
            reports.push_back(error.code());
        });
    networking::Networking callerLoop;
    Client caller(callerLoop);
    const auto port = server->localEndpoint().port();
    // The caller is only required to fail with some system_error; the code that was thrown is
    // checked in the server's report.
    EXPECT_THROW(caller.call("127.0.0.1", port, Message::followerRequest(1), boost::posix_time::seconds(10)),
                 boost::system::system_error);
    EXPECT_EQ(caller.call("127.0.0.1", port, Message::followerRequest(2), boost::posix_time::seconds(10))
                  .getPlatoonId(),
              5u);
    std::lock_guard<std::mutex> lock(reportsMutex);
    // Exactly one report: the throw gives one and the answered call adds none.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], boost::system::errc::permission_denied);
    server->stop();
}

// 16 equals CALLS in the proxy test, so there all calls may be in progress at once, while 1 allows
// a single exchange at a time.
INSTANTIATE_TEST_SUITE_P(Modes,
                         AnswerCoroutine,
                         ::testing::Values(std::size_t{1}, std::size_t{16}),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             // Any value but 1 is named "Concurrent16", so a further value needs
                             // its own name, as test names must be unique.
                             return info.param == 1 ? std::string("OneAtATime") : std::string("Concurrent16");
                         });

} // namespace
