// A proxy: a server whose request callback calls another service with
// asyncCall and answers in its completion, with no thread blocked anywhere.
// The call's budget is the proxy's own handler timeout, so that the backend's
// answer, or its failure, always comes before the proxy gives up on the
// exchange. Prints a one-line summary.

#include "PlatoonCreateNetworkService.hpp"

#include <networking/Networking.hpp>
#include <networking/ServiceClient.hpp>
#include <networking/ServiceServer.hpp>

#include <boost/system/error_code.hpp>

#include <atomic>
#include <iostream>
#include <thread>
#include <vector>

namespace {

using protocol::PlatoonCreateNetworkMessage;
using Service = protocol::PlatoonCreateNetworkService;
using Server = networking::service::Server<Service>;
using Client = networking::service::Client<Service>;

// Each caller waits for its answer before the next call, so at most 16 of the 320 calls are under
// way at once, well below the limit of 64 set on both servers.
constexpr int CALLERS = 16;
constexpr int CALLS_EACH = 20;

// The backend computes its answer with this and the callers compute it again to check what came
// back. Vehicle 3 gives platoon 22.
protocol::PlatoonId platoonOf(protocol::VehicleId vehicle)
{
    return vehicle * 7 + 1;
}

} // namespace

int main()
{
    // Declared before the server that uses it, so it is destroyed later.
    networking::Networking backendLoop;
    Server::Options backendOptions;
    backendOptions.maxConcurrentExchanges = 64;
    auto backend = Server::create(backendLoop, backendOptions);
    // Port 0 lets the system choose a free port, which is read back just below. This handler
    // returns its answer directly, unlike the proxy's.
    backend->advertiseService("127.0.0.1", 0, [](const Server::Endpoint&, const PlatoonCreateNetworkMessage& request) {
        return PlatoonCreateNetworkMessage::acceptResponse(request.getVehicleId(), platoonOf(request.getVehicleId()));
    });
    const auto backendPort = backend->localEndpoint().port();

    // The proxy's client shares the proxy's loop: its completions run there too.
    networking::Networking proxyLoop;
    // Declared before the proxy because the proxy's handler keeps a reference to it.
    Client toBackend(proxyLoop);
    Server::Options proxyOptions;
    proxyOptions.maxConcurrentExchanges = 64;
    proxyOptions.handlerTimeout = boost::posix_time::seconds(5);
    // Copied from the option so that the two times stay equal when one is changed.
    const boost::posix_time::time_duration budget = proxyOptions.handlerTimeout;
    auto proxy = Server::create(proxyLoop, proxyOptions);
    proxy->advertiseService(
        "127.0.0.1",
        0,
        [&toBackend, backendPort, budget](
            const Server::Peer&, const PlatoonCreateNetworkMessage& request, Server::Responder responder) {
            // Returns without waiting for the backend. The responder moves into the completion,
            // which keeps the exchange answerable after the handler has returned.
            toBackend.asyncCall(
                "127.0.0.1",
                backendPort,
                request,
                budget,
                [responder = std::move(responder)](const boost::system::error_code& error,
                                                   const PlatoonCreateNetworkMessage& response) mutable {
                    // After a failure the response is only a default message with all fields 0, so
                    // the error is passed on in its place.
                    if (error) {
                        responder.fail(error);
                    } else {
                        responder.respond(response);
                    }
                });
        });
    const auto proxyPort = proxy->localEndpoint().port();

    networking::Networking callerLoop;
    Client caller(callerLoop);
    std::atomic<int> accepted{0};
    std::vector<std::thread> callers;
    for (int thread = 0; thread < CALLERS; ++thread) {
        // The thread number is captured by value because the loop goes on changing it while the
        // threads run.
        callers.emplace_back([&, thread] {
            for (int i = 1; i <= CALLS_EACH; ++i) {
                // Gives every call its own vehicle: thread 0 uses 1 to 20, thread 15 uses 301 to
                // 320.
                const auto vehicle = static_cast<protocol::VehicleId>(thread * CALLS_EACH + i);
                try {
                    // Ten seconds outlast the proxy's five, leaving time for a failure reported by
                    // the proxy to arrive before the caller gives up.
                    const auto response = caller.call("127.0.0.1",
                                                      proxyPort,
                                                      PlatoonCreateNetworkMessage::followerRequest(vehicle),
                                                      boost::posix_time::seconds(10));
                    // A rejection carries platoon 0, which platoonOf never gives for these
                    // vehicles, so it does not count as accepted.
                    if (response.getVehicleId() == vehicle && response.getPlatoonId() == platoonOf(vehicle)) {
                        ++accepted;
                    }
                } catch (const boost::system::system_error&) {
                    // counted as failed below
                }
            }
        });
    }
    for (auto& thread : callers) {
        thread.join();
    }

    // The proxy stops first, while the backend it calls is still running.
    proxy->stop();
    proxy.reset(); // release servers before destroying their Networking
    backend->stop();
    backend.reset();

    constexpr int CALLS = CALLERS * CALLS_EACH;
    // The failed figure is whatever was not accepted, so it covers wrong answers as well as calls
    // that threw.
    std::cout << CALLS << " calls from " << CALLERS << " callers through the proxy: " << accepted.load()
              << " answered by the backend, " << CALLS - accepted.load() << " failed\n";
    return accepted.load() == CALLS ? 0 : 1;
}
