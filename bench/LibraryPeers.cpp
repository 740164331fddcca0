#include "LibraryPeers.hpp"

#include "Measurement.hpp"
#include "Wire.hpp"

#include <networking/ServiceClient.hpp>

#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <future>
#include <memory>
#include <string>

namespace bench {
namespace {

using Message = protocol::PlatoonCreateNetworkMessage;
using Client = networking::service::Client<protocol::PlatoonCreateNetworkService>;

const boost::posix_time::time_duration BUDGET = boost::posix_time::milliseconds(CALL_BUDGET.count());

LibraryServer::Server::Options serverOptions(std::size_t exchanges,
                                             std::shared_ptr<const networking::tls::ServerContext> tls,
                                             bool reusePort)
{
    LibraryServer::Server::Options options;
    options.maxConcurrentExchanges = exchanges;
    options.tls = std::move(tls);
    options.reusePort = reusePort;
    return options;
}

bool answered(const Message& response, protocol::VehicleId vehicleId)
{
    return response.getVehicleId() == vehicleId &&
           response.getMessageType() == protocol::messageTypes::ACCEPT_RESPONSE &&
           response.getPlatoonId() == PLATOON;
}

} // namespace

LibraryServer::LibraryServer(networking::WaitPolicy policy, std::size_t exchanges)
    : LibraryServer(policy, exchanges, nullptr)
{}

LibraryServer::LibraryServer(networking::WaitPolicy policy,
                             std::size_t exchanges,
                             std::shared_ptr<const networking::tls::ServerContext> tls,
                             bool reusePort,
                             std::uint16_t port)
    : net(policy), server(Server::create(net, serverOptions(exchanges, std::move(tls), reusePort)))
{
    server->advertiseService(
        "127.0.0.1",
        port,
        [](const Server::Endpoint&, const Message& request) {
            return Message::acceptResponse(request.getVehicleId(), PLATOON);
        },
        [this](const boost::system::system_error&) {
            ++failed;
        });
    listenPort = server->localEndpoint().port();
}

LibraryServer::~LibraryServer()
{
    server->stop();
    server.reset(); // before the Networking goes
}

double LibraryServer::loopCpuSeconds()
{
    return bench::loopCpuSeconds(net);
}

double loopCpuSeconds(networking::Networking& net)
{
    auto promise = std::make_shared<std::promise<double>>();
    auto result = promise->get_future();
    boost::asio::post(net.getIoService(), [promise] {
        promise->set_value(threadCpuSeconds());
    });
    if (result.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
        return -1;
    }
    return result.get();
}

Caller makeResolvedListCaller(std::uint16_t port, networking::Networking& clientNet)
{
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
    return [client = Client(clientNet, std::move(tls)), port](protocol::VehicleId vehicleId) mutable {
        return answered(client.call("127.0.0.1", port, Message::followerRequest(vehicleId), BUDGET),
                        vehicleId);
    };
}

} // namespace bench
