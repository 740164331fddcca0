/*
 * Provides the library's server and callers for the platoon exchange. The server accepts a request
 * by returning its vehicle id with PLATOON; the callers send a follower request and pass the
 * response to answered(), which checks those same values, so the two sides have to change
 * together.
 */
#include "LibraryPeers.hpp"

#include "Wire.hpp"

#include <networking/ServiceClient.hpp>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <memory>
#include <string>
#include <utility>

namespace bench {
namespace {

using Message = protocol::PlatoonCreateNetworkMessage;
using Client = LibraryClient;

// count() gives a bare number, read here as milliseconds, so this holds only while CALL_BUDGET is
// counted in them.
const boost::posix_time::time_duration BUDGET = boost::posix_time::milliseconds(CALL_BUDGET.count());

bool answered(const Message& response, protocol::VehicleId vehicleId)
{
    return response.getVehicleId() == vehicleId &&
           response.getMessageType() == protocol::messageTypes::ACCEPT_RESPONSE &&
           response.getPlatoonId() == PLATOON;
}

} // namespace

// Plaintext, with the longer constructor's defaults: port 0, not shared, no kept connections.
LibraryServer::LibraryServer(networking::WaitPolicy policy, std::size_t exchanges)
    : LibraryServer(policy, exchanges, nullptr)
{}

LibraryServer::LibraryServer(networking::WaitPolicy policy,
                             std::size_t exchanges,
                             std::shared_ptr<const networking::tls::ServerContext> tls,
                             bool reusePort,
                             std::uint16_t port,
                             bool keepConnections)
    : LoopServer(policy, exchanges, std::move(tls), reusePort, port, keepConnections, [](const Message& request) {
          return Message::acceptResponse(request.getVehicleId(), PLATOON);
      })
{}

Caller makeResolvedListCaller(std::uint16_t port, networking::Networking& clientNet)
{
    // Resolving happens here, outside the calls. The closure keeps its own copy of the list and
    // passes its beginning to each call.
    Client::Resolver resolver(clientNet.getIoService());
    auto endpoints = resolver.resolve("127.0.0.1", std::to_string(port));
    return [client = Client(clientNet), endpoints](protocol::VehicleId vehicleId) mutable {
        return answered(client.call(endpoints.begin(), Message::followerRequest(vehicleId), BUDGET),
                        vehicleId);
    };
}

Caller makeHostPortCaller(std::uint16_t port,
                          networking::Networking& clientNet,
                          std::shared_ptr<const networking::tls::ClientContext> tls)
{
    // The Client is a temporary, which works because makeClientCaller copies it before returning.
    return makeClientCaller(Client(clientNet, std::move(tls)), port);
}

LibraryClient::Options keptClientOptions(std::shared_ptr<const networking::tls::ClientContext> tls, std::size_t idle)
{
    LibraryClient::Options options;
    options.tls = std::move(tls);
    options.keepConnections = true;
    options.maxIdlePerEndpoint = idle;
    return options;
}

Caller makeClientCaller(const LibraryClient& client, std::uint16_t port)
{
    // The closure owns its copy, so the caller does not depend on the lifetime of the `client`
    // passed in.
    return [client = LibraryClient(client), port](protocol::VehicleId vehicleId) mutable {
        return answered(client.call("127.0.0.1", port, Message::followerRequest(vehicleId), BUDGET),
                        vehicleId);
    };
}

} // namespace bench
