/*
 * Makes one call from a client to a server over loopback, each on its own Networking, and checks
 * that the answer carries the caller's vehicle id and the platoon id set by the handler.
 */
#include <networking/ServiceClient.hpp>
#include <networking/ServiceServer.hpp>

#include "PlatoonCreateNetworkService.hpp"

#include <gtest/gtest.h>

TEST(Smoke, CallRoundTrip)
{
    using namespace networking;
    Networking serverNet;
    Networking clientNet;
    auto server = service::Server<protocol::PlatoonCreateNetworkService>::create(serverNet);
    // Port 0 lets the system pick a free port, which the client's call reads back from
    // localEndpoint().
    server->advertiseService("127.0.0.1", 0, [](const auto&, const protocol::PlatoonCreateNetworkMessage& r) {
        return protocol::PlatoonCreateNetworkMessage::acceptResponse(r.getVehicleId(), 7);
    });
    service::Client<protocol::PlatoonCreateNetworkService> client(clientNet);
    auto response = client.call("127.0.0.1",
                                server->localEndpoint().port(),
                                protocol::PlatoonCreateNetworkMessage::followerRequest(5),
                                boost::posix_time::seconds(5));
    EXPECT_EQ(response.getVehicleId(), 5u);
    EXPECT_EQ(response.getPlatoonId(), 7u);
    server->stop();
}
