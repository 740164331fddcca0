// The asynchronous call as a C++20 coroutine: one coroutine per vehicle, all
// in flight at once on the client's loop, then a one-line summary.

// Boost 1.74's awaitable.hpp uses std::exchange without including this.
#include <utility>

#include "PlatoonCreateNetworkService.hpp"

#include <networking/Networking.hpp>
#include <networking/ServiceClient.hpp>
#include <networking/ServiceServer.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <exception>
#include <future>
#include <iostream>
#include <vector>

namespace {

using protocol::PlatoonCreateNetworkMessage;
using Service = protocol::PlatoonCreateNetworkService;
using Client = networking::service::Client<Service>;

constexpr int CALLS = 100;
constexpr protocol::PlatoonId PLATOON = 42;

/// Asks to join a platoon; true when the answer is the one expected.
boost::asio::awaitable<bool> join(Client& client, uint16_t port, protocol::VehicleId vehicle)
{
    try {
        const auto response = co_await client.asyncCall("127.0.0.1",
                                                        port,
                                                        PlatoonCreateNetworkMessage::followerRequest(vehicle),
                                                        boost::posix_time::seconds(10),
                                                        boost::asio::use_awaitable);
        co_return response.getVehicleId() == vehicle&& response.getPlatoonId() == PLATOON;
    } catch (const boost::system::system_error&) {
        co_return false; // refused, timed out, reset, ...
    }
}

} // namespace

int main()
{
    networking::Networking serverLoop;
    networking::Networking clientLoop;

    auto server = networking::service::Server<Service>::create(serverLoop);
    server->advertiseService(
        "127.0.0.1", 0, [](const auto& /*peer*/, const PlatoonCreateNetworkMessage& request) {
            return PlatoonCreateNetworkMessage::acceptResponse(request.getVehicleId(), PLATOON);
        });
    const auto port = server->localEndpoint().port();

    Client client(clientLoop);
    std::vector<std::future<bool>> results;
    for (int vehicle = 1; vehicle <= CALLS; ++vehicle) {
        results.push_back(boost::asio::co_spawn(clientLoop.getIoService(),
                                                join(client, port, static_cast<protocol::VehicleId>(vehicle)),
                                                boost::asio::use_future));
    }
    int accepted = 0;
    for (auto& result : results) {
        accepted += result.get() ? 1 : 0;
    }

    server->stop();
    server.reset(); // release servers before destroying their Networking

    std::cout << CALLS << " coroutines in flight: " << accepted << " accepted into platoon " << PLATOON
              << ", " << CALLS - accepted << " failed\n";
    return accepted == CALLS ? 0 : 1;
}
