// A blocking call on a thread other than the client's loop thread does its
// I/O on a descriptor the loop does not watch, so the loop thread sleeps
// through it.

#include <networking/ServiceClient.hpp>

#include "PlatoonCreateNetworkMessage.hpp"
#include "PlatoonCreateNetworkService.hpp"
#include "TestSupport.hpp"
#include "TestWaitPolicy.hpp"

#include <networking/Networking.hpp>
#include <networking/ServiceServer.hpp>
#include <networking/Utils.hpp>
#include <networking/detail/io/PlainSocket.hpp>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Message = protocol::PlatoonCreateNetworkMessage;
using Server = networking::service::Server<protocol::PlatoonCreateNetworkService>;
using Client = networking::service::Client<protocol::PlatoonCreateNetworkService>;
using boost::asio::ip::tcp;
using networking::Networking;
namespace pt = boost::posix_time;

/// The loop thread's kernel id, asked on the loop thread itself.
long loopThreadId(Networking& net)
{
    std::promise<long> id;
    auto answer = id.get_future();
    boost::asio::post(net.getIoService(), [&id] {
        id.set_value(static_cast<long>(::syscall(SYS_gettid)));
    });
    return answer.get();
}

/// How often the thread has given up the CPU, waiting or preempted: each
/// wake-up of a sleeping loop thread adds at least one.
long contextSwitches(long threadId)
{
    std::ifstream status("/proc/self/task/" + std::to_string(threadId) + "/status");
    long total = 0;
    for (std::string line; std::getline(status, line);) {
        const auto colon = line.find(':');
        if (line.find("ctxt_switches") != std::string::npos && colon != std::string::npos) {
            total += std::stol(line.substr(colon + 1));
        }
    }
    return total;
}

// A server that answers every request with platoon 7, and a client on a
// Networking of its own.
class ClientOffLoop : public ::testing::Test
{
protected:
    ClientOffLoop()
    {
        server->advertiseService("127.0.0.1", 0, [](const tcp::endpoint&, const Message& request) {
            return Message::acceptResponse(request.getVehicleId(), 7);
        });
        port = server->localEndpoint().port();
    }

    Networking serverNet{testsupport::testWaitPolicy()};
    Networking clientNet{testsupport::testWaitPolicy()};
    Server::Ptr server = Server::create(serverNet);
    uint16_t port = 0;
    Client client{clientNet};
};

TEST_F(ClientOffLoop, BlockingCallsLeaveTheClientLoopThreadAsleep)
{

    const long loopThread = loopThreadId(clientNet);
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // past any linger after that handler
    const long before = contextSwitches(loopThread);
    ASSERT_GT(before, 0) << "no switch count for the loop thread";
    constexpr int CALLS = 100;
    for (int call = 0; call < CALLS; ++call) {
        const auto response = client.call("127.0.0.1", port, Message::leaderRequest(3, 500), pt::seconds(5));
        ASSERT_EQ(response.getPlatoonId(), 7u);
    }
    // Each call on a socket of the loop's woke it about twice (the response,
    // the close); a few switches of its own are allowed.
    EXPECT_LT(contextSwitches(loopThread) - before, CALLS / 4);
}

// Inside a handler the call waits on the loop, which runs what is queued
// meanwhile: it must not take the loop-less way there.
TEST_F(ClientOffLoop, ACallInsideAHandlerGoesOnRunningTheLoop)
{

    std::promise<std::string> outcome;
    boost::asio::post(clientNet.getIoService(), [&] {
        bool queuedHandlerRan = false;
        boost::asio::post(clientNet.getIoService(), [&queuedHandlerRan] {
            queuedHandlerRan = true;
        });
        try {
            const auto response =
                client.call("127.0.0.1", port, Message::leaderRequest(3, 500), pt::seconds(5));
            outcome.set_value(response.getPlatoonId() == 7u && queuedHandlerRan ? "answered, loop ran"
                                                                                : "wrong outcome");
        } catch (const std::exception& error) {
            outcome.set_value(error.what());
        }
    });
    EXPECT_EQ(outcome.get_future().get(), "answered, loop ran");
}

TEST_F(ClientOffLoop, ALooplessSocketIsRefusedOnTheLoopThread)
{
    Networking net{testsupport::testWaitPolicy()};
    testsupport::RawListener listener;
    const std::vector<tcp::endpoint> endpoints{
        tcp::endpoint(boost::asio::ip::address_v4::loopback(), listener.port())};
    std::promise<std::vector<std::string>> outcomes;
    boost::asio::post(net.getIoService(), [&] {
        std::vector<std::string> refused;
        networking::detail::PlainSocket socket;
        auto attempt = [&refused](auto operation) {
            try {
                operation();
                refused.push_back("accepted");
            } catch (const std::logic_error& error) {
                refused.push_back(error.what());
            } catch (...) {
                refused.push_back("another exception");
            }
        };
        unsigned char byte = 0;
        attempt([&] {
            networking::utils::connect(net, socket, endpoints.begin(), endpoints.end(), pt::seconds(1));
        });
        attempt([&] {
            networking::utils::write(net, socket, boost::asio::buffer(&byte, 1), pt::seconds(1));
        });
        attempt([&] {
            networking::utils::read(net, socket, boost::asio::buffer(&byte, 1), pt::seconds(1));
        });
        outcomes.set_value(refused);
    });
    const std::string refusal = "networking::detail::PlainSocket used on the loop thread";
    EXPECT_EQ(outcomes.get_future().get(), std::vector<std::string>(3, refusal));
}

} // namespace
