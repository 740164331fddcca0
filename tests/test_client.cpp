/*
 * Exercises the blocking service client against a real server in the same process, and against raw
 * listeners where a peer has to misbehave. The fixture gives server and client a Networking each,
 * so a server callback that is held up does not hold up the client's loop. serve() starts the
 * server and must come before the calls that need an answer; its callback records peers under the
 * mutex, which the test thread also takes to read them. The tests then compare the response or
 * error code, and often the elapsed time, with the budget given to the call.
 */
#include <networking/ServiceClient.hpp>

#include "PlatoonCreateNetworkMessage.hpp"
#include "PlatoonCreateNetworkService.hpp"
#include "TestSupport.hpp"
#include "TestWaitPolicy.hpp"

#include <networking/Networking.hpp>
#include <networking/ServiceServer.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

using Message = protocol::PlatoonCreateNetworkMessage;
using Server = networking::service::Server<protocol::PlatoonCreateNetworkService>;
using Client = networking::service::Client<protocol::PlatoonCreateNetworkService>;
using Endpoint = Client::Endpoint;
using boost::posix_time::milliseconds;
using boost::posix_time::seconds;
using boost::system::system_error;

const protocol::PlatoonId SERVED_PLATOON = 42;

/// A loopback port nothing listens on.
uint16_t closedPort()
{
    // The listener lives only until the return, so the port was in use a moment ago and is free
    // again when the caller gets its number.
    RawListener gone;
    return gone.port();
}

class ClientTest : public ::testing::Test
{
protected:
    /// Serves with a callback that records each request's peer and, for
    /// vehicle 1 only, holds the answer until `release` is set.
    uint16_t serve()
    {
        // Port 0 lets the system pick a free port, which is why the number is read back from
        // localEndpoint() below.
        server->advertiseService("127.0.0.1", 0, [this](const Endpoint& peer, const Message& request) {
            if (request.getVehicleId() == 1) {
                // The result is ignored: if `release` is not set within the time eventually()
                // allows, the callback goes on and answers anyway.
                eventually([this] {
                    return release.load();
                });
            }
            // Locked only after the wait, so that a held request does not block served() on the
            // test thread.
            std::lock_guard<std::mutex> lock(mutex);
            peers.push_back(peer);
            return Message::acceptResponse(request.getVehicleId(), SERVED_PLATOON);
        });
        return server->localEndpoint().port();
    }

    // Counts requests that reached the callback and got past its wait, not connections: a peer
    // that connects and sends nothing leaves the number unchanged.
    std::size_t served()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return peers.size();
    }

    // Declared before the loops, which may run the callback until they end.
    std::mutex mutex;
    std::vector<Endpoint> peers;
    // Atomic because the test thread sets it while the callback polls it without holding the
    // mutex.
    std::atomic<bool> release{false};
    networking::Networking serverNet{testsupport::testWaitPolicy()};
    networking::Networking clientNet{testsupport::testWaitPolicy()};
    Client client{clientNet};
    Server::Ptr server = Server::create(serverNet);
};

TEST_F(ClientTest, EachCallIsOneNewConnectionAndLeavesTheBudgetAlone)
{
    const auto port = serve();
    // A named, non-const variable, so a call that counted the budget down through a reference
    // would be caught by the comparison in the loop.
    boost::posix_time::time_duration budget = seconds(2);
    for (protocol::VehicleId vehicleId = 21; vehicleId <= 22; ++vehicleId) {
        const auto response = client.call("127.0.0.1", port, Message::leaderRequest(vehicleId, 500), budget);
        EXPECT_EQ(response.getVehicleId(), vehicleId);
        EXPECT_EQ(response.getMessageType(), protocol::messageTypes::ACCEPT_RESPONSE);
        EXPECT_EQ(response.getPlatoonId(), SERVED_PLATOON);
        EXPECT_EQ(budget, seconds(2));
    }
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(peers.size(), 2u);
    // The recorded endpoints are the client's side of each connection; one connection used twice
    // would show the same port twice.
    EXPECT_NE(peers[0].port(), peers[1].port()) << "both calls came over one connection";
}

TEST_F(ClientTest, ResolvesHostNames)
{
    const auto port = serve();
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        EXPECT_EQ(client.call(host, port, Message::followerRequest(3), seconds(2)).getPlatoonId(),
                  SERVED_PLATOON)
            << host;
    }
}

TEST_F(ClientTest, SlowServerEndsTheCallAfterTheWholeBudget)
{
    const auto port = serve();
    boost::posix_time::time_duration budget = milliseconds(500);
    const auto start = Clock::now();
    try {
        // Vehicle 1 makes the callback wait for `release`, which is set only after this call has
        // ended.
        client.call("127.0.0.1", port, Message::followerRequest(1), budget);
        ADD_FAILURE() << "a response came from a server that holds it back";
    } catch (const system_error& error) {
        EXPECT_EQ(error.code(), boost::asio::error::operation_aborted);
    } catch (const std::runtime_error&) {
        // The budget was used up before the receive could start.
    }
    const auto elapsed = secondsSince(start);
    // Must come before the follow-up call: with the default of one exchange at a time, that call
    // waits behind the held one.
    release = true;
    // The lower bound shows that the call did not give up early, with 0.1 s of tolerance below the
    // 500 ms budget; the upper one leaves room for a busy machine.
    EXPECT_GE(elapsed, 0.4);
    EXPECT_LE(elapsed, 3.0);
    EXPECT_EQ(budget, milliseconds(500));

    // The abandoned exchange ends once its callback returns; the next call is served.
    EXPECT_EQ(client.call("127.0.0.1", port, Message::followerRequest(2), seconds(5)).getPlatoonId(),
              SERVED_PLATOON);
}

TEST_F(ClientTest, ConnectThatNeverCompletesEndsWithTheBudget)
{
    FullListener full;
    const auto start = Clock::now();
    try {
        client.call("127.0.0.1", full.port(), Message::followerRequest(2), milliseconds(500));
        ADD_FAILURE() << "connected to a listener whose queue is full";
    } catch (const system_error& error) {
        // Only the connect can run out of time here, so there is no handler for the plain
        // runtime_error that a budget spent before the send would give.
        EXPECT_EQ(error.code(), boost::asio::error::operation_aborted);
    }
    const auto elapsed = secondsSince(start);
    EXPECT_GE(elapsed, 0.4);
    EXPECT_LE(elapsed, 3.0);
}

TEST_F(ClientTest, RefusedConnectionFailsLongBeforeTheBudget)
{
    const auto port = closedPort();
    const auto start = Clock::now();
    try {
        client.call("127.0.0.1", port, Message::followerRequest(2), seconds(5));
        ADD_FAILURE() << "a call to a closed port returned";
    } catch (const system_error& error) {
        EXPECT_EQ(error.code(), boost::asio::error::connection_refused);
    }
    // Half of the 5 s budget: a refusal has to be reported when it arrives, not when the time is
    // up.
    EXPECT_LT(secondsSince(start), 2.5);
}

TEST_F(ClientTest, UnresolvableHostFailsBeforeConnecting)
{
    // Gives an attempted connection somewhere to arrive, so that the accept() below would notice
    // it.
    RawListener listener;
    // The resolver rejects a label longer than 63 bytes without asking a name server.
    const std::string host = std::string(64, 'a') + ".invalid";
    EXPECT_THROW(client.call(host, listener.port(), Message::followerRequest(2), seconds(5)), system_error);
    EXPECT_FALSE(listener.accept(100ms).valid()) << "a connection was attempted";
}

TEST_F(ClientTest, BudgetOfZeroOrLessNeverYieldsAResponse)
{
    const auto port = serve();
    // One microsecond is positive, so it passes a check for zero or less at the start, yet it is
    // gone before an exchange can finish.
    const std::vector<std::pair<const char*, boost::posix_time::time_duration>> budgets{
        {"zero", seconds(0)},
        {"minus one second", seconds(-1)},
        {"one microsecond", boost::posix_time::microseconds(1)},
    };
    for (const auto& [name, budget] : budgets) {
        SCOPED_TRACE(name);
        const auto start = Clock::now();
        // Boost's system_error derives from std::runtime_error, so its handler has to stand first
        // or the message check would receive connect timeouts too.
        try {
            client.call("127.0.0.1", port, Message::followerRequest(2), budget);
            ADD_FAILURE() << "a response came without any budget";
        } catch (const system_error&) {
            // The connect itself ran out of time.
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), "message::send() given timeout <= 0");
        }
        EXPECT_LT(secondsSince(start), 1.5);
    }
    // Served in order of arrival: once this call is answered, the earlier
    // connections are done, and none of them delivered a request.
    EXPECT_EQ(client.call("127.0.0.1", port, Message::followerRequest(3), seconds(5)).getPlatoonId(),
              SERVED_PLATOON);
    // Just the last call, with its 5 s, reached the callback; a request delivered by any of the
    // three earlier ones would raise the count.
    EXPECT_EQ(served(), 1u);
}

TEST_F(ClientTest, IteratorOverloadsTryTheResolvedEndpointsInOrder)
{
    const auto port = serve();
    Client::Resolver resolver(clientNet.getIoService());
    const auto resolved = resolver.resolve("127.0.0.1", std::to_string(port));
    EXPECT_EQ(client.call(resolved.begin(), Message::followerRequest(2), seconds(2)).getPlatoonId(),
              SERVED_PLATOON);

    const auto loopback = boost::asio::ip::make_address("127.0.0.1");
    // The first endpoint refuses and the second is served, so a response proves that the call went
    // on after the refusal.
    const std::vector<Endpoint> endpoints{{loopback, closedPort()}, {loopback, port}};
    const auto list = Client::Resolver::results_type::create(endpoints.begin(), endpoints.end(), "", "");
    EXPECT_EQ(client.call(list.begin(), Message::followerRequest(3), seconds(2)).getPlatoonId(),
              SERVED_PLATOON);
    EXPECT_EQ(served(), 2u);
}

TEST_F(ClientTest, OverloadsWithoutBudgetUseAFiniteDefault)
{
    const auto port = serve();
    // Rules out the infinities and not-a-date-time; the comparison with zero alone would let
    // positive infinity through.
    EXPECT_FALSE(Client::DEFAULT_TIMEOUT.is_special());
    EXPECT_GT(Client::DEFAULT_TIMEOUT, seconds(0));

    Client::Resolver resolver(clientNet.getIoService());
    const auto resolved = resolver.resolve("127.0.0.1", std::to_string(port));
    EXPECT_EQ(client.call(resolved.begin(), Message::followerRequest(2)).getPlatoonId(), SERVED_PLATOON);
    EXPECT_EQ(client.call("127.0.0.1", port, Message::followerRequest(3)).getPlatoonId(), SERVED_PLATOON);
    EXPECT_EQ(served(), 2u);
}

TEST_F(ClientTest, ServerClosingBeforeTheWholeResponseIsEndOfFile)
{
    // No byte at all, and a response cut off after 5 bytes: both must end as end of file and not
    // as a short message.
    for (const std::size_t bytesAnswered : {std::size_t{0}, std::size_t{5}}) {
        SCOPED_TRACE(std::to_string(bytesAnswered) + " bytes answered");
        RawListener listener;
        // The peer needs a thread of its own because client.call() blocks the test thread until
        // the peer has closed.
        std::thread peer([&] {
            Fd connection = listener.accept();
            // The whole request is read first, since closing a socket with unread input makes TCP
            // send a reset, and the client would then see another error code.
            if (receiveUpTo(connection.get(), Message::WIRE_SIZE).size() == Message::WIRE_SIZE) {
                auto partial = Message::acceptResponse(2, SERVED_PLATOON).data();
                partial.resize(bytesAnswered);
                sendAll(connection.get(), partial);
            }
        });
        const auto start = Clock::now();
        try {
            client.call("127.0.0.1", listener.port(), Message::followerRequest(2), seconds(5));
            ADD_FAILURE() << "a cut-off response was returned";
        } catch (const system_error& error) {
            EXPECT_EQ(error.code(), boost::asio::error::eof);
        }
        EXPECT_LT(secondsSince(start), 2.5);
        // The thread uses `listener` and `bytesAnswered` by reference, so it has to end before
        // this iteration does.
        peer.join();
    }
}

} // namespace
