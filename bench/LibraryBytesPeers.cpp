#include "LibraryBytesPeers.hpp"

#include "FramedWire.hpp"
#include "LibraryPeers.hpp"

#include <networking/ServiceClient.hpp>

#include <boost/system/system_error.hpp>

#include <utility>

namespace bench {
namespace {

using networking::message::Bytes;
using Client = networking::service::Client<BytesService>;

LibraryBytesServer::Server::Options serverOptions(std::size_t exchanges,
                                                  std::shared_ptr<const networking::tls::ServerContext> tls,
                                                  bool reusePort)
{
    LibraryBytesServer::Server::Options options;
    options.maxConcurrentExchanges = exchanges;
    options.tls = std::move(tls);
    options.reusePort = reusePort;
    return options;
}

} // namespace

LibraryBytesServer::LibraryBytesServer(networking::WaitPolicy policy,
                                       std::size_t exchanges,
                                       std::shared_ptr<const networking::tls::ServerContext> tls,
                                       bool reusePort,
                                       std::uint16_t port)
    : net(policy), server(Server::create(net, serverOptions(exchanges, std::move(tls), reusePort)))
{
    // The callback is given the request by const reference and returns the
    // response by value: an echo copies the payload once, as any that keeps
    // its request must.
    server->advertiseService(
        "127.0.0.1",
        port,
        [](const Server::Endpoint&, const Bytes& request) {
            return request;
        },
        [this](const boost::system::system_error&) {
            ++failed;
        });
    listenPort = server->localEndpoint().port();
}

LibraryBytesServer::~LibraryBytesServer()
{
    server->stop();
    server.reset(); // before the Networking goes
}

double LibraryBytesServer::loopCpuSeconds()
{
    return bench::loopCpuSeconds(net);
}

Caller makeBytesCaller(std::uint16_t port,
                       networking::Networking& clientNet,
                       std::size_t payloadSize,
                       std::uint32_t seed,
                       std::shared_ptr<const networking::tls::ClientContext> tls)
{
    return [client = Client(clientNet, std::move(tls)), port, request = Bytes::of(payloadOf(payloadSize, seed))](
               protocol::VehicleId) mutable {
        return client.call("127.0.0.1", port, request, CALL_BUDGET) == request;
    };
}

} // namespace bench
