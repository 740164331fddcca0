// Keeps many platoon calls in flight from one thread with callbacks, against
// a server on this machine, and prints a one-line summary.

#include "PlatoonCreateNetworkService.hpp"

#include <networking/Networking.hpp>
#include <networking/ServiceClient.hpp>
#include <networking/ServiceServer.hpp>

#include <condition_variable>
#include <cstdint>
#include <iostream>
#include <mutex>

namespace {

using protocol::PlatoonCreateNetworkMessage;
using Service = protocol::PlatoonCreateNetworkService;

constexpr int CALLS = 1000;
constexpr int IN_FLIGHT = 100;
constexpr protocol::PlatoonId PLATOON = 42;

} // namespace

int main()
{
    networking::Networking serverLoop;
    networking::Networking clientLoop;

    auto server = networking::service::Server<Service>::create(serverLoop);
    // Port 0 lets the system choose a free port, so the real one has to be read back from
    // localEndpoint() before any call can be made.
    server->advertiseService(
        "127.0.0.1", 0, [](const auto& /*peer*/, const PlatoonCreateNetworkMessage& request) {
            return PlatoonCreateNetworkMessage::acceptResponse(request.getVehicleId(), PLATOON);
        });
    const auto port = server->localEndpoint().port();

    networking::service::Client<Service> client(clientLoop);
    std::mutex mutex;
    std::condition_variable changed;
    int inFlight = 0;
    int done = 0;
    int accepted = 0;
    int mostInFlight = 0;

    // This thread starts every call; the handlers run on clientLoop's thread.
    for (int vehicle = 1; vehicle <= CALLS; ++vehicle) {
        {
            // The slot is claimed under the mutex before the call starts, so a handler that
            // finishes at once finds its own call already counted. With 100 in flight this thread
            // sleeps until a handler gives a slot back.
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] {
                return inFlight < IN_FLIGHT;
            });
            ++inFlight;
            mostInFlight = std::max(mostInFlight, inFlight);
        }
        const auto id = static_cast<protocol::VehicleId>(vehicle);
        client.asyncCall(
            "127.0.0.1",
            port,
            PlatoonCreateNetworkMessage::followerRequest(id),
            boost::posix_time::seconds(10),
            [&, id](const boost::system::error_code& error, const PlatoonCreateNetworkMessage& response) {
                std::lock_guard<std::mutex> lock(mutex);
                // The error is tested first because a failed call hands over a default message,
                // which says nothing about the vehicle.
                if (!error && response.getVehicleId() == id && response.getPlatoonId() == PLATOON) {
                    ++accepted;
                }
                --inFlight;
                ++done;
                // Notifying with the mutex still held keeps main from leaving its last wait, and
                // destroying `changed`, while this call is running.
                changed.notify_one();
            });
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The handlers refer to main's local variables, so main must stay here until the last one
        // has counted itself.
        changed.wait(lock, [&] {
            return done == CALLS;
        });
    }

    server->stop();
    server.reset(); // release servers before destroying their Networking

    std::cout << CALLS << " calls, at most " << mostInFlight << " in flight: " << accepted
              << " accepted into platoon " << PLATOON << ", " << CALLS - accepted << " failed\n";
    return accepted == CALLS ? 0 : 1;
}
