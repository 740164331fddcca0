// Server::drain(): it stops accepting as stop() does and waits, sleeping,
// until the exchanges the server had taken are over or its timeout has
// passed. Every call the server had accepted is answered, new connections
// are refused, and an exchange that does not end in time is left to go on
// as after stop(). Both ways of serving.
#include <networking/ServiceServer.hpp>

#include "PlatoonCreateNetworkMessage.hpp"
#include "PlatoonCreateNetworkService.hpp"
#include "ServerModes.hpp"
#include "TestSupport.hpp"

#include <networking/Networking.hpp>
#include <networking/ServiceClient.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using Message = protocol::PlatoonCreateNetworkMessage;
using Server = networking::service::Server<protocol::PlatoonCreateNetworkService>;
using Client = networking::service::Client<protocol::PlatoonCreateNetworkService>;
using networking::Networking;
using networking::WaitPolicy;
namespace pt = boost::posix_time;

const pt::time_duration CALL_BUDGET = pt::seconds(10);

// The CPU time the calling thread has used.
double threadCpuSeconds()
{
    timespec used{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

// A call's answer, or the code it failed with.
struct Outcome
{
    std::optional<Message> response;
    boost::system::error_code code;
};

Outcome callOnce(Client& client, std::uint16_t port, protocol::VehicleId vehicle)
{
    Outcome outcome;
    try {
        outcome.response = client.call("127.0.0.1", port, Message::followerRequest(vehicle), CALL_BUDGET);
    } catch (const boost::system::system_error& error) {
        outcome.code = error.code();
    }
    return outcome;
}

// A server on a loop of its own whose request callback runs `onRequest`
// first; it counts its reports.
class DrainFixture : public testing::TestWithParam<ServerMode>
{
protected:
    void serve(std::function<void()> onRequest)
    {
        server = Server::create(*net, GetParam().options<Server>());
        server->advertiseService(
            "127.0.0.1",
            0,
            [onRequest = std::move(onRequest)](const Server::Endpoint&, const Message& request) {
                onRequest();
                return Message::acceptResponse(request.getVehicleId(), request.getVehicleId() + 1);
            },
            [this](const boost::system::system_error&) {
                ++reports;
            });
        port = server->localEndpoint().port();
    }

    bool answered(const Outcome& outcome, protocol::VehicleId vehicle) const
    {
        return outcome.response && outcome.response->getVehicleId() == vehicle &&
               outcome.response->getPlatoonId() == vehicle + 1;
    }

    std::atomic<int> reports{0};
    std::unique_ptr<Networking> net = std::make_unique<Networking>();
    Server::Ptr server;
    std::uint16_t port = 0;
    Networking clientNet{WaitPolicy::backoff};
};

// Callers on several threads keep calls in flight; the drain comes while
// the server has some of them in progress. Right after it returns the
// server's loop is destroyed, so that an exchange it had not waited for
// would be cut short, and its caller would miss the answer.
TEST_P(DrainFixture, EveryAcceptedCallIsAnsweredAndNewOnesAreRefused)
{
    serve([] {
        std::this_thread::sleep_for(20ms);
    });
    constexpr int CALLERS = 6;
    std::atomic<bool> drained{false};
    std::vector<int> answeredCalls(CALLERS, 0);
    std::vector<Outcome> lastOutcomes(CALLERS);
    std::vector<std::thread> callers;
    for (int caller = 0; caller < CALLERS; ++caller) {
        callers.emplace_back([&, caller] {
            Client client(clientNet);
            for (protocol::VehicleId call = 1;; ++call) {
                const auto vehicle = static_cast<protocol::VehicleId>(caller * 100000) + call;
                auto outcome = callOnce(client, port, vehicle);
                if (!answered(outcome, vehicle)) {
                    lastOutcomes[caller] = outcome;
                    return; // refused, or reset in the backlog when the server stopped
                }
                ++answeredCalls[caller];
            }
        });
    }
    ASSERT_TRUE(eventually([&] {
        const auto statistics = server->statistics();
        return statistics.answered >= 2 * CALLERS && statistics.inProgress >= 1;
    }));

    const auto started = Clock::now();
    drained = server->drain(pt::seconds(10));
    const double took = secondsSince(started);
    const auto statistics = server->statistics();
    server.reset();
    net.reset();
    for (auto& caller : callers) {
        caller.join();
    }

    EXPECT_TRUE(drained.load());
    EXPECT_LT(took, 5.0);
    EXPECT_EQ(statistics.inProgress, 0u);
    EXPECT_EQ(statistics.failed, 0u);
    EXPECT_EQ(statistics.dropped, 0u);
    EXPECT_EQ(statistics.answered, statistics.accepted);
    std::uint64_t answeredInAll = 0;
    for (int caller = 0; caller < CALLERS; ++caller) {
        answeredInAll += static_cast<std::uint64_t>(answeredCalls[caller]);
        EXPECT_TRUE(lastOutcomes[caller].code) << "caller " << caller << " ended without a failure";
    }
    EXPECT_EQ(answeredInAll, statistics.accepted) << "a call the server had accepted got no answer";
    EXPECT_EQ(reports.load(), 0);

    Client late(clientNet);
    EXPECT_EQ(callOnce(late, port, 1).code, boost::asio::error::connection_refused);
}

// A request callback that does not return until the test lets it: the drain
// gives up at its timeout, asleep all the while, and the exchange goes on and
// answers once it is let go.
TEST_P(DrainFixture, ExchangeThatOutlastsTheTimeoutMakesItFalseAndGoesOn)
{
    std::promise<void> released;
    auto release = released.get_future().share();
    std::atomic<bool> inCallback{false};
    serve([&inCallback, release] {
        inCallback = true;
        release.wait();
    });
    auto pending = std::async(std::launch::async, [&] {
        Client client(clientNet);
        return callOnce(client, port, 7);
    });
    ASSERT_TRUE(eventually([&] {
        return inCallback.load();
    }));

    auto started = Clock::now();
    EXPECT_FALSE(server->drain(pt::time_duration(0, 0, 0)));
    EXPECT_LT(secondsSince(started), 1.0);

    const double cpuBefore = threadCpuSeconds();
    started = Clock::now();
    EXPECT_FALSE(server->drain(pt::seconds(1)));
    const double took = secondsSince(started);
    const double cpu = threadCpuSeconds() - cpuBefore;
    EXPECT_GE(took, 0.95);
    EXPECT_LT(took, 5.0);
    EXPECT_LT(cpu, 0.25) << "the drain spun instead of sleeping";
    EXPECT_EQ(server->statistics().inProgress, 1u);
    Client other(clientNet);
    EXPECT_EQ(callOnce(other, port, 8).code, boost::asio::error::connection_refused);

    released.set_value();
    EXPECT_TRUE(answered(pending.get(), 7));
    EXPECT_TRUE(server->drain(pt::seconds(10)));
    EXPECT_EQ(server->statistics().answered, 1u);
    EXPECT_EQ(reports.load(), 0);
}

// On the server's own loop thread a drain could only wait for exchanges that
// this very thread has to run: it throws, and the server goes on serving.
TEST_P(DrainFixture, OnTheLoopThreadThrowsAndChangesNothing)
{
    std::promise<std::string> fromCallback;
    std::atomic<bool> asked{false};
    serve([&] {
        if (asked.exchange(true)) {
            return;
        }
        try {
            server->drain(pt::seconds(1));
            fromCallback.set_value("returned");
        } catch (const std::logic_error& error) {
            fromCallback.set_value(error.what());
        }
    });
    Client client(clientNet);
    EXPECT_TRUE(answered(callOnce(client, port, 3), 3));
    EXPECT_EQ(fromCallback.get_future().get(), "Server::drain() on the server's loop thread");

    std::promise<bool> fromHandler;
    boost::asio::post(net->getIoService(), [&] {
        try {
            server->drain(pt::seconds(1));
            fromHandler.set_value(false);
        } catch (const std::logic_error&) {
            fromHandler.set_value(true);
        }
    });
    EXPECT_TRUE(fromHandler.get_future().get());
    EXPECT_TRUE(answered(callOnce(client, port, 4), 4));
    EXPECT_TRUE(server->drain(pt::seconds(10)));
}

// Nothing to wait for: done at once, whether the server served or never did.
TEST_P(DrainFixture, IdleServerIsDrainedAtOnce)
{
    auto neverAdvertised = Server::create(*net, GetParam().options<Server>());
    auto started = Clock::now();
    EXPECT_TRUE(neverAdvertised->drain(pt::seconds(10)));
    EXPECT_LT(secondsSince(started), 1.0);

    serve([] {});
    Client client(clientNet);
    EXPECT_TRUE(answered(callOnce(client, port, 5), 5));
    EXPECT_TRUE(eventually([&] {
        return server->statistics().inProgress == 0;
    }));
    started = Clock::now();
    EXPECT_TRUE(server->drain(pt::seconds(10)));
    EXPECT_LT(secondsSince(started), 1.0);
    EXPECT_EQ(callOnce(client, port, 6).code, boost::asio::error::connection_refused);
}

INSTANTIATE_TEST_SUITE_P(BothModes, DrainFixture, testing::Values(ONE_AT_A_TIME, CONCURRENT), modeName);

} // namespace
