// Several servers on one port, each on a loop of its own.

#include <networking/ServiceServer.hpp>

#include "PlatoonCreateNetworkMessage.hpp"
#include "PlatoonCreateNetworkService.hpp"
#include "ServerModes.hpp"
#include "TestSupport.hpp"

#include <networking/Networking.hpp>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using protocol::PlatoonCreateNetworkMessage;
using Server = networking::service::Server<protocol::PlatoonCreateNetworkService>;

constexpr std::size_t SERVERS = 4;

// A server on a loop of its own that counts what it answers; the answer
// names the server.
struct CountingServer
{
    CountingServer(const ServerMode& mode, bool reusePort, std::size_t index, uint16_t port)
    {
        auto options = mode.options<Server>();
        options.reusePort = reusePort;
        server = Server::create(net, options);
        server->advertiseService(
            Server::Endpoint(boost::asio::ip::address_v4::loopback(), port),
            [this, index](const Server::Endpoint&, const PlatoonCreateNetworkMessage& request) {
                ++answered;
                return PlatoonCreateNetworkMessage::acceptResponse(request.getVehicleId(),
                                                                   static_cast<uint32_t>(index));
            });
    }

    std::atomic<std::size_t> answered{0};
    networking::Networking net;
    Server::Ptr server; // goes first, while the loop still runs
};

// `calls` calls from a few threads, each on a fresh connection; the number
// that came back with their own answer.
std::size_t callMany(uint16_t port, std::size_t calls)
{
    constexpr std::size_t THREADS = 4;
    std::atomic<std::size_t> good{0};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t i = t; i < calls; i += THREADS) {
                const auto vehicleId = static_cast<protocol::VehicleId>(i + 1);
                auto socket = rawConnect(port);
                sendAll(socket.get(), PlatoonCreateNetworkMessage::followerRequest(vehicleId).data());
                const auto answer = receiveUpTo(socket.get(), 9, 10s);
                if (answer.size() == 9 && PlatoonCreateNetworkMessage(answer).getVehicleId() == vehicleId) {
                    ++good;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    return good;
}

class ReusePort : public ::testing::TestWithParam<ServerMode>
{};

// The kernel spreads the calls: each server answers some, together all; one
// stopped, the others answer everything that comes after.
TEST_P(ReusePort, FourServersShareOnePortAndTheRestServeOnWhenOneStops)
{
    std::vector<std::unique_ptr<CountingServer>> servers;
    servers.push_back(std::make_unique<CountingServer>(GetParam(), true, 0, 0));
    const auto port = servers.front()->server->localEndpoint().port();
    for (std::size_t i = 1; i < SERVERS; ++i) {
        servers.push_back(std::make_unique<CountingServer>(GetParam(), true, i, port));
        EXPECT_EQ(servers.back()->server->localEndpoint().port(), port);
    }

    EXPECT_EQ(callMany(port, 400), 400u);
    std::size_t total = 0;
    for (std::size_t i = 0; i < SERVERS; ++i) {
        EXPECT_GT(servers[i]->answered.load(), 0u) << "server " << i;
        total += servers[i]->answered;
    }
    EXPECT_EQ(total, 400u);

    servers.front()->server->stop();
    const auto stoppedAnswered = servers.front()->answered.load();
    EXPECT_EQ(callMany(port, 100), 100u);
    EXPECT_EQ(servers.front()->answered.load(), stoppedAnswered);
}

// Without the option the port stays one server's.
TEST_P(ReusePort, WithoutItASecondServerCannotBind)
{
    CountingServer first(GetParam(), false, 0, 0);
    const auto port = first.server->localEndpoint().port();
    networking::Networking net;
    auto second = Server::create(net, GetParam().options<Server>());
    try {
        second->advertiseService(
            Server::Endpoint(boost::asio::ip::address_v4::loopback(), port),
            [](const Server::Endpoint&, const PlatoonCreateNetworkMessage& request) {
                return request;
            });
        ADD_FAILURE() << "a second server bound the port";
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(std::string(error.what()).rfind("bind", 0), 0u) << error.what();
    }
    second.reset();
}

INSTANTIATE_TEST_SUITE_P(BothModes, ReusePort, ::testing::Values(ONE_AT_A_TIME, CONCURRENT), modeName);

} // namespace
