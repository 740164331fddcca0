// asyncCall awaited from C++20 coroutines: the library is C++17, its users
// need not be.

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
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

using Message = protocol::PlatoonCreateNetworkMessage;
using Service = protocol::PlatoonCreateNetworkService;
using Client = networking::service::Client<Service>;
using Server = networking::service::Server<Service>;
using namespace std::chrono_literals;

/// What a coroutine saw of its call.
struct Seen
{
    protocol::PlatoonId platoon = 0;
    boost::system::error_code error;
    std::thread::id thread;
};

// Turns both outcomes of a call into a value: use_awaitable reports a failed call by throwing
// system_error, and the catch stores its code, so the future made by co_spawn delivers a Seen
// either way. The client is taken by reference and must outlive the coroutine; port and vehicle
// are copied into its frame.
boost::asio::awaitable<Seen> callOnce(Client& client, uint16_t port, protocol::VehicleId vehicle)
{
    Seen seen;
    try {
        const auto response = co_await client.asyncCall("127.0.0.1",
                                                        port,
                                                        Message::followerRequest(vehicle),
                                                        boost::posix_time::seconds(10),
                                                        boost::asio::use_awaitable);
        seen.platoon = response.getPlatoonId();
    } catch (const boost::system::system_error& error) {
        seen.error = error.code();
    }
    seen.thread = std::this_thread::get_id();
    co_return seen;
}

TEST(AsyncCoroutineTest, AwaitedCallsGetTheirAnswersAndErrorsAsExceptions)
{
    networking::Networking serverLoop;
    auto server = Server::create(serverLoop);
    // The platoon id is derived from the vehicle id, so an answer handed to the wrong call shows:
    // vehicle 7 must get 1007.
    server->advertiseService("127.0.0.1", 0, [](const Server::Endpoint&, const Message& request) {
        return Message::acceptResponse(request.getVehicleId(), request.getVehicleId() + 1000);
    });
    const auto port = server->localEndpoint().port();
    const testsupport::RefusingPort refusing;
    const auto closed = refusing.port();

    networking::Networking clientLoop;
    Client client(clientLoop);
    std::vector<std::future<Seen>> answered;
    for (protocol::VehicleId vehicle = 1; vehicle <= 50; ++vehicle) {
        // None of these futures is waited for until all are spawned, so the 50 coroutines can
        // overlap on one client and one loop.
        answered.push_back(boost::asio::co_spawn(
            clientLoop.getIoService(), callOnce(client, port, vehicle), boost::asio::use_future));
    }
    // Shares the client and the loop with the 50 good calls, so its failure must leave their
    // answers intact.
    auto refused = boost::asio::co_spawn(
        clientLoop.getIoService(), callOnce(client, closed, 1), boost::asio::use_future);

    for (protocol::VehicleId vehicle = 1; vehicle <= 50; ++vehicle) {
        // Vehicles count from 1 and the vector from 0: vehicle 1 is answered[0], vehicle 50 is
        // answered[49].
        auto& result = answered[vehicle - 1];
        // get() would block without limit on a call that never completes; the bounded wait makes
        // that a test failure instead.
        ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
        const auto seen = result.get();
        EXPECT_FALSE(seen.error) << seen.error.message();
        EXPECT_EQ(seen.platoon, vehicle + 1000);
    }
    ASSERT_EQ(refused.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(refused.get().error, boost::asio::error::connection_refused);

    server->stop();
    server.reset();
}

} // namespace
