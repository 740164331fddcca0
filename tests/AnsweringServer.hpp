#ifndef NETWORKING_TESTS_ANSWERINGSERVER_HPP
#define NETWORKING_TESTS_ANSWERINGSERVER_HPP

// A plaintext server on a loop of its own whose answer depends on the request,
// so that a client test can tell one call's response from another's.

#include "PlatoonCreateNetworkMessage.hpp"
#include "PlatoonCreateNetworkService.hpp"

#include <networking/Networking.hpp>
#include <networking/ServiceServer.hpp>

#include <cstdint>

namespace testsupport {

/// The platoon the answering server gives each vehicle: a different one per vehicle.
inline protocol::PlatoonId platoonOf(protocol::VehicleId vehicleId)
{
    return vehicleId * 7 + 1;
}

class AnsweringServer
{
public:
    using Message = protocol::PlatoonCreateNetworkMessage;
    using Server = networking::service::Server<protocol::PlatoonCreateNetworkService>;

    AnsweringServer() : server(Server::create(net))
    {
        server->advertiseService("127.0.0.1", 0, [](const Server::Endpoint&, const Message& request) {
            return Message::acceptResponse(request.getVehicleId(), platoonOf(request.getVehicleId()));
        });
    }
    ~AnsweringServer()
    {
        server->stop();
        server.reset();
    }
    AnsweringServer(const AnsweringServer&) = delete;
    AnsweringServer& operator=(const AnsweringServer&) = delete;

    std::uint16_t port() const { return server->localEndpoint().port(); }

private:
    networking::Networking net;
    Server::Ptr server;
};

} // namespace testsupport

#endif
