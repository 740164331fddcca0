/*
 * Builds both ends of a byte echo on the library: a LoopServer whose handler returns the request,
 * and a caller that sends a fixed payload and compares the answer with it. The caller owns its
 * Client, so kept connections can serve one call after another.
 */
#include "LibraryBytesPeers.hpp"

#include "FramedWire.hpp"

#include <networking/ServiceClient.hpp>

#include <utility>

namespace bench {
namespace {

using networking::message::Bytes;
using Client = networking::service::Client<BytesService>;

// A null `tls` leaves the Client in plaintext.
Client::Options clientOptions(std::shared_ptr<const networking::tls::ClientContext> tls, bool keepConnections)
{
    Client::Options options;
    options.tls = std::move(tls);
    options.keepConnections = keepConnections;
    return options;
}

} // namespace

// The callback is given the request by const reference and returns the
// response by value: an echo copies the payload once, as any that keeps its
// request must.
LibraryBytesServer::LibraryBytesServer(networking::WaitPolicy policy,
                                       std::size_t exchanges,
                                       std::shared_ptr<const networking::tls::ServerContext> tls,
                                       bool reusePort,
                                       std::uint16_t port,
                                       bool keepConnections)
    : LoopServer(policy, exchanges, std::move(tls), reusePort, port, keepConnections, [](const Bytes& request) {
          return request;
      })
{}

Caller makeBytesCaller(std::uint16_t port,
                       networking::Networking& clientNet,
                       std::size_t payloadSize,
                       std::uint32_t seed,
                       std::shared_ptr<const networking::tls::ClientContext> tls,
                       bool keepConnections)
{
    // The payload is built once, when the caller is made, so the calls themselves spend no time
    // generating it. The vehicle id is ignored: each call sends the same bytes.
    return [client = Client(clientNet, clientOptions(std::move(tls), keepConnections)), port, request = Bytes::of(payloadOf(payloadSize, seed))](
               protocol::VehicleId) mutable {
        return client.call("127.0.0.1", port, request, CALL_BUDGET) == request;
    };
}

} // namespace bench
