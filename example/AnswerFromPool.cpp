// A server whose request callback hands slow work to a thread pool and
// answers from there, while requests it can answer at once are answered
// inside the callback; the loop is never held by the slow work. Prints a
// one-line summary.

#include "PlatoonCreateNetworkService.hpp"

#include <networking/Networking.hpp>
#include <networking/ServiceClient.hpp>
#include <networking/ServiceServer.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>
#include <vector>

namespace {

using protocol::PlatoonCreateNetworkMessage;
using Service = protocol::PlatoonCreateNetworkService;
using Server = networking::service::Server<Service>;

constexpr int CALLERS = 8;
constexpr int CALLS_EACH = 25;
constexpr protocol::PlatoonId PLATOON = 42;

// The slow part of an answer (a look-up elsewhere, say).
PlatoonCreateNetworkMessage lookUp(protocol::VehicleId vehicle)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return PlatoonCreateNetworkMessage::acceptResponse(vehicle, PLATOON);
}

} // namespace

int main()
{
    boost::asio::thread_pool pool(4);
    networking::Networking serverLoop;

    Server::Options options;
    options.maxConcurrentExchanges = 64;
    options.handlerTimeout = boost::posix_time::seconds(10);
    auto server = Server::create(serverLoop, options);
    std::atomic<int> atOnce{0};
    server->advertiseService(
        "127.0.0.1", 0, [&](const Server::Peer&, const PlatoonCreateNetworkMessage& request, Server::Responder responder) {
            const auto vehicle = request.getVehicleId();
            if (vehicle % 5 == 0) { // known already: answered before the callback returns
                ++atOnce;
                responder.respond(PlatoonCreateNetworkMessage::acceptResponse(vehicle, PLATOON));
                return;
            }
            // The request is the callback's only while it runs: keep what the work needs.
            boost::asio::post(pool, [vehicle, responder = std::move(responder)]() mutable {
                responder.respond(lookUp(vehicle));
            });
        });
    const auto port = server->localEndpoint().port();

    networking::Networking clientLoop;
    networking::service::Client<Service> client(clientLoop);
    std::atomic<int> accepted{0};
    std::vector<std::thread> callers;
    for (int caller = 0; caller < CALLERS; ++caller) {
        callers.emplace_back([&, caller] {
            for (int i = 1; i <= CALLS_EACH; ++i) {
                const auto vehicle = static_cast<protocol::VehicleId>(caller * CALLS_EACH + i);
                try {
                    const auto response = client.call(
                        "127.0.0.1", port, PlatoonCreateNetworkMessage::followerRequest(vehicle), boost::posix_time::seconds(10));
                    if (response.getVehicleId() == vehicle && response.getPlatoonId() == PLATOON) {
                        ++accepted;
                    }
                } catch (const boost::system::system_error&) {
                    // counted as failed below
                }
            }
        });
    }
    for (auto& caller : callers) {
        caller.join();
    }

    server->stop();
    server.reset(); // release servers before destroying their Networking
    pool.join();

    constexpr int CALLS = CALLERS * CALLS_EACH;
    std::cout << CALLS << " calls, " << atOnce.load() << " answered at once, the others from a pool of 4: "
              << accepted.load() << " accepted into platoon " << PLATOON << ", " << CALLS - accepted.load()
              << " failed\n";
    return accepted.load() == CALLS ? 0 : 1;
}
