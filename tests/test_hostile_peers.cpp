#include <networking/ServiceServer.hpp>

#include "PlatoonCreateNetworkMessage.hpp"
#include "PlatoonCreateNetworkService.hpp"
#include "ServerModes.hpp"
#include "ServerStatistics.hpp"
#include "TestSupport.hpp"
#include "TestWaitPolicy.hpp"

#include <networking/Networking.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testsupport;
using protocol::PlatoonCreateNetworkMessage;
using Server = networking::service::Server<protocol::PlatoonCreateNetworkService>;
using boost::system::error_code;
namespace asioError = boost::asio::error;
using Bytes = std::vector<unsigned char>;
using std::chrono::milliseconds;

// The reply encodes the request, so a peer can tell its own answer apart.
PlatoonCreateNetworkMessage replyTo(const PlatoonCreateNetworkMessage& request)
{
    return PlatoonCreateNetworkMessage::acceptResponse(request.getVehicleId(), request.getVehicleId() + 1000);
}

Bytes requestBytes(protocol::VehicleId vehicleId)
{
    return PlatoonCreateNetworkMessage::followerRequest(vehicleId).data();
}

Bytes prefix(const Bytes& bytes, std::size_t count)
{
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
}

// A server on a loop of its own that records what reaches its callbacks.
// The request callback of `holdVehicle` signals that it runs and then waits
// (at most 2 s) until the test releases it.
class ObservedServer
{
public:
    struct Failure
    {
        error_code code;
        Clock::time_point when;
    };

    ObservedServer(protocol::VehicleId holdVehicle, const ServerMode& mode)
        : mode(mode), holdVehicle(holdVehicle)
    {
        server = Server::create(net, mode.options<Server>());
        server->advertiseService(
            Server::Endpoint(boost::asio::ip::address_v4::loopback(), 0),
            [this](const Server::Endpoint&, const PlatoonCreateNetworkMessage& request) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    served.push_back(request.getVehicleId());
                }
                if (request.getVehicleId() == this->holdVehicle) {
                    holding = true;
                    eventually(
                        [this] {
                            return released.load();
                        },
                        std::chrono::seconds(2));
                }
                return replyTo(request);
            },
            [this](const boost::system::system_error& error) {
                std::lock_guard<std::mutex> lock(mutex);
                failures.push_back({error.code(), Clock::now()});
            });
        port = server->localEndpoint().port();
    }

    /// Once the run is over: the counters add up with what was reported.
    void expectStatisticsAddUp() const
    {
        testsupport::expectStatisticsAddUp(*server, [this] {
            return failuresSoFar().size();
        });
    }

    std::vector<Failure> failuresSoFar() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return failures;
    }

    std::size_t timesServed(protocol::VehicleId vehicleId) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::size_t count = 0;
        for (const auto id : served) {
            count += id == vehicleId ? 1 : 0;
        }
        return count;
    }

    const ServerMode mode;
    uint16_t port = 0;
    std::atomic<bool> holding{false};
    std::atomic<bool> released{false};

private:
    const protocol::VehicleId holdVehicle;
    mutable std::mutex mutex;
    std::vector<Failure> failures;
    std::vector<protocol::VehicleId> served;
    // Declared last, so destroyed first: the loop stops while what its
    // callbacks use still lives.
    networking::Networking net{testsupport::testWaitPolicy()};
    Server::Ptr server;
};

// A proper request on a fresh connection; true when its own answer came back.
bool servedProperly(uint16_t port, protocol::VehicleId vehicleId)
{
    auto socket = rawConnect(port);
    sendAll(socket.get(), requestBytes(vehicleId));
    return receiveUpTo(socket.get(), 9, std::chrono::seconds(15)) ==
           replyTo(PlatoonCreateNetworkMessage::followerRequest(vehicleId)).data();
}

constexpr protocol::VehicleId HOSTILE = 4242;
constexpr protocol::VehicleId NEXT = 77;

// The codes a reset surfaces as on Linux. The kernel keeps the bytes that
// came before the reset readable and holds the reset as the socket's pending
// error, which the first call that meets it collects: the server's read while
// the request is incomplete (connection_reset, never eof, since nothing reads
// the socket before it), getpeername once the whole request is there
// (not_connected: it does not collect the error), or else the response's
// write (connection_reset, the first collector, so never broken_pipe).
const std::set<error_code> RESET_DURING_READ = {asioError::connection_reset};
const std::set<error_code> RESET_AFTER_READ = {asioError::not_connected, asioError::connection_reset};
const std::set<error_code> RESET_BEFORE_WRITE = {asioError::connection_reset};

enum class Callback
{
    NEVER,
    ONCE,
    MAYBE
};

// How long from the peer's start, or from the previous failure, to each
// failure: a time-out waits for the 3 s request limit, anything else must not.
enum class Timing
{
    AT_ONCE,
    TIMEOUT
};

struct HostileCase
{
    const char* name;
    void (*peer)(ObservedServer&);
    std::size_t connections;
    std::size_t minFailures;
    std::size_t maxFailures;
    std::set<error_code> codes;
    Callback callback;
    Timing timing;
};

void resetAfter(ObservedServer& server, std::size_t count)
{
    auto socket = rawConnect(server.port);
    if (count > 0) {
        sendAll(socket.get(), prefix(requestBytes(HOSTILE), count));
    }
    resetConnection(socket);
}

void resetBeforeSending(ObservedServer& server)
{
    resetAfter(server, 0);
}

void resetAfterFiveBytes(ObservedServer& server)
{
    resetAfter(server, 5);
}

void resetAfterTheWholeRequest(ObservedServer& server)
{
    resetAfter(server, 9);
}

void resetWhileTheCallbackRuns(ObservedServer& server)
{
    auto socket = rawConnect(server.port);
    sendAll(socket.get(), requestBytes(HOSTILE));
    EXPECT_TRUE(eventually([&] {
        return server.holding.load();
    }));
    resetConnection(socket);
    // Let the reset land before the response is written.
    std::this_thread::sleep_for(milliseconds(50));
    server.released = true;
}

void halfCloseAfterFiveBytes(ObservedServer& server)
{
    auto socket = rawConnect(server.port);
    sendAll(socket.get(), prefix(requestBytes(HOSTILE), 5));
    ::shutdown(socket.get(), SHUT_WR);
    EXPECT_TRUE(receiveUpTo(socket.get(), 9, std::chrono::seconds(5)).empty());
    EXPECT_TRUE(peerClosed(socket.get(), milliseconds(100)));
}

void eighteenBytesInOneRequest(ObservedServer& server)
{
    auto socket = rawConnect(server.port);
    auto twice = requestBytes(HOSTILE);
    const auto second = requestBytes(HOSTILE + 1);
    twice.insert(twice.end(), second.begin(), second.end());
    sendAll(socket.get(), twice);
    // One answer, to the first message, then the connection ends.
    EXPECT_EQ(receiveUpTo(socket.get(), 18, std::chrono::seconds(5)),
              replyTo(PlatoonCreateNetworkMessage::followerRequest(HOSTILE)).data());
    EXPECT_EQ(server.timesServed(HOSTILE + 1), 0u);
}

void oneByteEvery500ms(ObservedServer& server)
{
    auto socket = rawConnect(server.port);
    const auto bytes = requestBytes(HOSTILE);
    std::size_t sent = 0;
    bool closed = false;
    while (sent < bytes.size()) {
        // The wait between bytes doubles as the watch for the server's close.
        if (peerClosed(socket.get(), milliseconds(500))) {
            closed = true;
            break;
        }
        if (::send(socket.get(), &bytes[sent], 1, MSG_NOSIGNAL) != 1) {
            break;
        }
        ++sent;
    }
    // 9 bytes take 4.5 s: the server gives up on the whole request first.
    EXPECT_LT(sent, bytes.size());
    EXPECT_TRUE(closed || peerClosed(socket.get(), std::chrono::seconds(5)));
}

void threeIdleInARow(ObservedServer& server)
{
    std::vector<Fd> sockets;
    for (int i = 0; i < 3; ++i) {
        sockets.push_back(rawConnect(server.port));
    }
    if (server.mode.concurrent()) {
        // Idle peers hold none of the exchanges that remain free.
        EXPECT_TRUE(servedProperly(server.port, NEXT + 1));
        EXPECT_TRUE(server.failuresSoFar().empty());
    }
    for (auto& socket : sockets) {
        EXPECT_TRUE(receiveUpTo(socket.get(), 1, std::chrono::seconds(12)).empty());
        EXPECT_TRUE(peerClosed(socket.get(), milliseconds(100)));
    }
}

// A reset right after the whole request races the server through read,
// callback and write: it may fail any of them, or come after the response.
// clang-format off
const std::vector<HostileCase> HOSTILE_CASES = {
    // name                                    peer                       conns failures codes                        request callback  timing
    {"reset before sending",                   resetBeforeSending,        1, 1, 1, RESET_DURING_READ,                  Callback::NEVER, Timing::AT_ONCE},
    {"reset after 5 bytes",                    resetAfterFiveBytes,       1, 1, 1, RESET_DURING_READ,                  Callback::NEVER, Timing::AT_ONCE},
    {"reset right after the whole request",    resetAfterTheWholeRequest, 1, 0, 1, RESET_AFTER_READ,                   Callback::MAYBE, Timing::AT_ONCE},
    {"reset while the request callback runs",  resetWhileTheCallbackRuns, 1, 1, 1, RESET_BEFORE_WRITE,                 Callback::ONCE,  Timing::AT_ONCE},
    {"half-close after 5 bytes",               halfCloseAfterFiveBytes,   1, 1, 1, {asioError::eof},                   Callback::NEVER, Timing::AT_ONCE},
    {"18 bytes in one request",                eighteenBytesInOneRequest, 1, 0, 0, {},                                 Callback::ONCE,  Timing::AT_ONCE},
    {"one byte every 500 ms",                  oneByteEvery500ms,         1, 1, 1, {asioError::operation_aborted},     Callback::NEVER, Timing::TIMEOUT},
    {"three idle connections in a row",        threeIdleInARow,           3, 3, 3, {asioError::operation_aborted},     Callback::NEVER, Timing::TIMEOUT},
};
// clang-format on

void runHostileCase(const HostileCase& hostile, const ServerMode& mode)
{
    ObservedServer server(HOSTILE, mode);
    const auto start = Clock::now();
    hostile.peer(server);

    // One exchange at a time: once the next peer is answered, the hostile
    // exchanges are over and everything they caused has been reported.
    // Overlapping exchanges give no such order: the next peer is answered at
    // once, and the hostile ones, whose peers are done, end moments later.
    EXPECT_TRUE(servedProperly(server.port, NEXT));
    if (mode.concurrent()) {
        EXPECT_TRUE(eventually([&] {
            return server.failuresSoFar().size() >= hostile.minFailures;
        }));
        std::this_thread::sleep_for(milliseconds(300));
    }
    const auto failures = server.failuresSoFar();
    const auto callbacks = server.timesServed(HOSTILE);
    EXPECT_EQ(server.timesServed(NEXT), 1u);

    EXPECT_GE(failures.size(), hostile.minFailures);
    EXPECT_LE(failures.size(), hostile.maxFailures);
    auto previous = start;
    for (const auto& failure : failures) {
        EXPECT_EQ(hostile.codes.count(failure.code), 1u) << failure.code.message();
        const auto gap = std::chrono::duration<double>(failure.when - previous).count();
        if (hostile.timing == Timing::TIMEOUT) {
            EXPECT_GE(gap, 2.5);
            EXPECT_LE(gap, 6.0);
        } else {
            EXPECT_LT(gap, 2.5);
        }
        // Overlapping idle exchanges all start with the peer, not in a row.
        previous = mode.concurrent() ? start : failure.when;
    }
    switch (hostile.callback) {
    case Callback::NEVER:
        EXPECT_EQ(callbacks, 0u);
        break;
    case Callback::ONCE:
        EXPECT_EQ(callbacks, 1u);
        break;
    case Callback::MAYBE:
        EXPECT_LE(callbacks, 1u);
        break;
    }
    // Every exchange ends in an answer or in a report, never in silence.
    EXPECT_GE(callbacks + failures.size(), hostile.connections);
    server.expectStatisticsAddUp();
}

class HostilePeers : public ::testing::TestWithParam<ServerMode>
{};

// The cases are independent, each against its own server, so they run at
// the same time: the wall time is that of the slowest.
TEST_P(HostilePeers, EachFailsOnlyItsOwnExchangeAndTheNextPeerIsServed)
{
    const ServerMode mode = GetParam();
    std::vector<std::thread> runners;
    for (const auto& hostile : HOSTILE_CASES) {
        runners.emplace_back([&hostile, &mode] {
            SCOPED_TRACE(hostile.name);
            try {
                runHostileCase(hostile, mode);
            } catch (const std::exception& error) {
                ADD_FAILURE() << "unexpected exception: " << error.what();
            }
        });
    }
    for (auto& runner : runners) {
        runner.join();
    }
}

INSTANTIATE_TEST_SUITE_P(BothModes, HostilePeers, ::testing::Values(ONE_AT_A_TIME, CONCURRENT), modeName);

} // namespace
