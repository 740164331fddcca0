/*
 * Exercises the request/response service over loopback TCP, with server and client in one process.
 * Each function builds its own event loops, advertises a callback that returns a fixed response,
 * then makes blocking calls from the calling thread while the callback runs on the server's loop
 * thread. Results go to standard output only, so a caller has no status to check. Outside the
 * timeout case, a failed call leaves the function as an exception.
 */
#include "Test.hpp"

#include "PlatoonCreateNetworkMessage.hpp"
#include "PlatoonCreateNetworkService.hpp"

#include <networking/Networking.hpp>
#include <networking/ServiceClient.hpp>
#include <networking/ServiceServer.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <unistd.h>

#include <chrono>
#include <exception>
#include <iostream>

namespace networking {
namespace test {

using protocol::PlatoonCreateNetworkMessage;
using protocol::PlatoonCreateNetworkService;
using Server = service::Server<PlatoonCreateNetworkService>;
using Client = service::Client<PlatoonCreateNetworkService>;
using Endpoint = boost::asio::ip::tcp::endpoint;

void testServices()
{
    // Declared before the server and client, which hold references to them, so that the loops are
    // destroyed last.
    Networking net1;
    Networking net2;
    auto server = Server::create(net1);
    server->advertiseService(
        "127.0.0.1", 10001, [](const Endpoint&, const PlatoonCreateNetworkMessage& requestMessage) {
            // The casts make the values print as numbers even if a getter returns a
            // character-sized integer.
            std::cout << "Request from " << static_cast<int>(requestMessage.getVehicleId())
                      << " with type: " << static_cast<int>(requestMessage.getMessageType()) << "\n";
            return PlatoonCreateNetworkMessage::acceptResponse(1, 42);
        });
    // The port is already listening when advertiseService() returns; a connection made from here
    // on can wait in the backlog until the loop accepts it.
    sleep(1);

    Client client(net2);
    // Each pass opens a new connection and gets a fresh 5 s budget, so time spent in one call does
    // not shorten the next.
    for (int i = 0; i < 5; ++i) {
        const auto response = client.call("127.0.0.1",
                                          10001,
                                          PlatoonCreateNetworkMessage::followerRequest(2),
                                          boost::posix_time::seconds(5));
        std::cout << "Response from " << static_cast<int>(response.getVehicleId())
                  << " with type: " << static_cast<int>(response.getMessageType())
                  << " and platoonId: " << static_cast<int>(response.getPlatoonId()) << "\n";
    }
}

void testTcpClientTimeout()
{
    Networking net1;
    Networking net2;
    const boost::posix_time::seconds timeout(3);
    auto server = Server::create(net1);
    server->advertiseService("127.0.0.1", 10001, [](const Endpoint&, const PlatoonCreateNetworkMessage&) {
        // Blocks the server's loop thread past the client's 3 s budget: connect and send succeed,
        // and the wait for the response runs out.
        sleep(5);
        return PlatoonCreateNetworkMessage::acceptResponse(1, 42);
    });
    sleep(1);

    Client client(net2);
    const auto startTime = std::chrono::steady_clock::now();
    try {
        const auto response =
            client.call("127.0.0.1", 10001, PlatoonCreateNetworkMessage::followerRequest(2), timeout);
        std::cout << "Response: " << response.getPlatoonId() << "\n";
        std::cout << "FAILED!";
    } catch (const std::exception&) {
        const auto timeSpend = std::chrono::steady_clock::now() - startTime;
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeSpend).count();
        // seconds() is the whole-seconds field: a timeout after about 3.0 s gives 3 and passes,
        // while a connection refused at once gives 0 and prints nothing.
        if (boost::posix_time::microseconds(micros).seconds() > 1) {
            std::cout << "SUCCESS!\n";
        }
    }
}

void testMultipleConnections()
{
    Networking net1;
    Networking net2;
    Networking net3;
    auto server1 = Server::create(net1);
    auto server2 = Server::create(net2);
    server1->advertiseService("127.0.0.1", 10001, [](const Endpoint&, const PlatoonCreateNetworkMessage&) {
        return PlatoonCreateNetworkMessage::acceptResponse(1, 42);
    });
    server2->advertiseService("127.0.0.1", 10002, [](const Endpoint&, const PlatoonCreateNetworkMessage&) {
        return PlatoonCreateNetworkMessage::acceptResponse(2, 43);
    });
    sleep(1);

    Client client(net3);
    auto response = client.call(
        "127.0.0.1", 10001, PlatoonCreateNetworkMessage::followerRequest(1), boost::posix_time::seconds(5));
    std::cout << "Response from " << response.getVehicleId() << std::endl;
    // The same client can switch servers because no connection outlives a call.
    response = client.call(
        "127.0.0.1", 10002, PlatoonCreateNetworkMessage::followerRequest(2), boost::posix_time::seconds(5));
    std::cout << "Response from " << response.getVehicleId() << std::endl;
}

void testTcpServerChangePort()
{
    Networking net1;
    Networking net2;
    Client client(net1);
    auto server = Server::create(net2);
    server->advertiseService("127.0.0.1", 10001, [](const Endpoint&, const PlatoonCreateNetworkMessage&) {
        return PlatoonCreateNetworkMessage::acceptResponse(1, 42);
    });
    // Advertising again closes the listener on 10001 and replaces its callback before binding
    // 10002, all on the same server object.
    server->advertiseService("127.0.0.1", 10002, [](const Endpoint&, const PlatoonCreateNetworkMessage&) {
        return PlatoonCreateNetworkMessage::acceptResponse(1, 42);
    });
    sleep(1);

    const auto response = client.call(
        "127.0.0.1", 10002, PlatoonCreateNetworkMessage::followerRequest(1), boost::posix_time::seconds(5));
    if (response.getMessageType() == protocol::messageTypes::ACCEPT_RESPONSE) {
        std::cout << "SUCCESS!\n";
    }
}

} // namespace test
} // namespace networking
