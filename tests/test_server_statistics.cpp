// What statistics() says of a server, in both modes, read while it serves.

#include <networking/ServiceServer.hpp>

#include "PlatoonCreateNetworkMessage.hpp"
#include "PlatoonCreateNetworkService.hpp"
#include "ServerModes.hpp"
#include "TestSupport.hpp"

#include <networking/Networking.hpp>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using protocol::PlatoonCreateNetworkMessage;
using Server = networking::service::Server<protocol::PlatoonCreateNetworkService>;

// Runs a real server on loopback and compares its counters with what raw peers did to it. Each
// test gets a fresh server from SetUp(), whose error callback counts reports on the loop thread
// while the test body connects through call() or by hand. Since an exchange ends on that other
// thread, exact counts are checked only after settled() has seen the expected number of
// connections over and their failures reported.
class ServerStatistics : public ::testing::TestWithParam<ServerMode>
{
protected:
    void SetUp() override
    {
        auto options = GetParam().options<Server>();
        // Short, so that the silent peer in the first test is closed after about half a second,
        // well within the 5 s it waits.
        options.requestTimeout = boost::posix_time::milliseconds(500);
        server = Server::create(net, options);
        server->advertiseService(
            Server::Endpoint(boost::asio::ip::address_v4::loopback(), 0),
            [](const Server::Endpoint&, const PlatoonCreateNetworkMessage& request) {
                return PlatoonCreateNetworkMessage::acceptResponse(request.getVehicleId(), 1);
            },
            [this](const boost::system::system_error&) {
                ++reports;
            });
        // Port 0 lets the system choose, so the real port is known only once advertiseService()
        // has bound it.
        port = server->localEndpoint().port();
    }

    void TearDown() override { server.reset(); }

    bool call(protocol::VehicleId vehicleId) const
    {
        auto socket = rawConnect(port);
        sendAll(socket.get(), PlatoonCreateNetworkMessage::followerRequest(vehicleId).data());
        return receiveUpTo(socket.get(), 9, 10s) ==
               PlatoonCreateNetworkMessage::acceptResponse(vehicleId, 1).data();
    }

    // `accepted` taken, nothing in progress and every report delivered.
    Server::Statistics settled(std::uint64_t accepted) const
    {
        // Waiting for `failed` to match `reports` as well keeps a callback still on its way from
        // being missed. On a timeout the expectation fails but the test goes on with the latest
        // reading.
        EXPECT_TRUE(eventually([&] {
            const auto statistics = server->statistics();
            return statistics.accepted == accepted && statistics.inProgress == 0 &&
                   statistics.failed == reports.load();
        }));
        return server->statistics();
    }

    // Declared before `net`, hence destroyed after it: the error callback may still increment this
    // until the loop ends.
    std::atomic<std::uint64_t> reports{0};
    networking::Networking net;
    Server::Ptr server;
    uint16_t port = 0;
};

TEST_P(ServerStatistics, CountsAnsweredFailedAndInProgressExchanges)
{
    const auto fresh = server->statistics();
    // The counts are unsigned, so a sum of zero means that each of them is zero.
    EXPECT_EQ(fresh.accepted + fresh.answered + fresh.failed + fresh.dropped + fresh.acceptErrors, 0u);
    EXPECT_EQ(fresh.inProgress, 0u);

    for (protocol::VehicleId vehicleId = 1; vehicleId <= 5; ++vehicleId) {
        EXPECT_TRUE(call(vehicleId));
    }
    auto statistics = settled(5);
    EXPECT_EQ(statistics.answered, 5u);
    EXPECT_EQ(statistics.failed, 0u);

    {
        auto reset = rawConnect(port);
        resetConnection(reset);
    }
    // The reset connection sent no request, yet it counts as accepted: 6 accepted = 5 answered + 1
    // failed.
    statistics = settled(6);
    EXPECT_EQ(statistics.failed, 1u);

    // An idle peer is in progress until its request times out.
    auto idle = rawConnect(port);
    EXPECT_TRUE(eventually([&] {
        return server->statistics().inProgress == 1;
    }));
    EXPECT_TRUE(peerClosed(idle.get(), 5s));
    // `idle` is still open on this side, so the second failure comes from the timeout and not from
    // a hang-up: 7 = 5 answered + 2 failed.
    statistics = settled(7);
    EXPECT_EQ(statistics.answered, 5u);
    EXPECT_EQ(statistics.failed, 2u);
    EXPECT_EQ(statistics.dropped, 0u);
    EXPECT_EQ(statistics.acceptErrors, 0u);
}

// Read from another thread all along while the server serves: the counts
// only grow, and a reading with nothing in progress accounts for every
// connection it counts as accepted (a reading taken as a connection is
// accepted once showed it accepted, neither in progress nor ended).
TEST_P(ServerStatistics, ReadFromAnyThreadWhileServing)
{
    std::atomic<bool> done{false};
    std::thread reader([&] {
        Server::Statistics previous = server->statistics();
        while (!done) {
            const auto now = server->statistics();
            EXPECT_GE(now.accepted, previous.accepted);
            EXPECT_GE(now.answered, previous.answered);
            // With accepted 3, answered 2 and one in progress the sum is rightly short, so such
            // readings are skipped.
            if (now.inProgress == 0) {
                EXPECT_GE(now.answered + now.failed + now.dropped, now.accepted);
            }
            previous = now;
        }
    });
    for (protocol::VehicleId vehicleId = 1; vehicleId <= 50; ++vehicleId) {
        // EXPECT and not ASSERT: returning early would destroy `reader` while joinable, which
        // terminates the program.
        EXPECT_TRUE(call(vehicleId));
    }
    done = true;
    reader.join();
    const auto statistics = settled(50);
    EXPECT_EQ(statistics.answered, 50u);
    EXPECT_EQ(statistics.accepted, statistics.answered + statistics.failed + statistics.dropped);
}

INSTANTIATE_TEST_SUITE_P(BothModes, ServerStatistics, ::testing::Values(ONE_AT_A_TIME, CONCURRENT), modeName);

} // namespace
