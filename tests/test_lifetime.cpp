#include <networking/ServiceServer.hpp>

#include "PlatoonCreateNetworkMessage.hpp"
#include "PlatoonCreateNetworkService.hpp"
#include "TestSupport.hpp"
#include "TestWaitPolicy.hpp"

#include <networking/Networking.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace testsupport;
using protocol::PlatoonCreateNetworkMessage;
using Server = networking::service::Server<protocol::PlatoonCreateNetworkService>;
using boost::system::error_code;
using networking::Networking;
namespace asioError = boost::asio::error;
using Bytes = std::vector<unsigned char>;
using std::chrono::milliseconds;

// Destroying a Networking ends every wait at once; anything near the 3 s
// request limit means something waited for a time-out instead.
constexpr double PROMPT = 2.5;

PlatoonCreateNetworkMessage replyTo(const PlatoonCreateNetworkMessage& request)
{
    return PlatoonCreateNetworkMessage::acceptResponse(request.getVehicleId(), 42);
}

Bytes requestBytes(protocol::VehicleId vehicleId)
{
    return PlatoonCreateNetworkMessage::followerRequest(vehicleId).data();
}

Bytes prefix(const Bytes& bytes, std::size_t count)
{
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
}

// The error reports of every server in a test, in the order they came.
class Reports
{
public:
    Server::OnNetworkErrorCallback of(char server)
    {
        return [this, server](const boost::system::system_error& error) {
            std::lock_guard<std::mutex> lock(mutex);
            reports.emplace_back(server, error.code());
        };
    }

    std::vector<std::pair<char, error_code>> all() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return reports;
    }

private:
    mutable std::mutex mutex;
    std::vector<std::pair<char, error_code>> reports;
};

using ReportList = std::vector<std::pair<char, error_code>>;

const Server::OnRequestReceivedCallback answer = [](const Server::Endpoint&,
                                                    const PlatoonCreateNetworkMessage& request) {
    return replyTo(request);
};

Server::Ptr
serve(Networking& net, Server::OnRequestReceivedCallback onRequest, Server::OnNetworkErrorCallback onError)
{
    auto server = Server::create(net);
    server->advertiseService(Server::Endpoint(boost::asio::ip::address_v4::loopback(), 0),
                             std::move(onRequest),
                             std::move(onError));
    return server;
}

// A proper request answered, and the exchange over: the answer can arrive
// before the server's write has completed on its loop, but the connection
// closes only once the exchange has ended.
bool servedProperly(uint16_t port, protocol::VehicleId vehicleId)
{
    auto socket = rawConnect(port);
    sendAll(socket.get(), requestBytes(vehicleId));
    return receiveUpTo(socket.get(), 9, std::chrono::seconds(5)) ==
               replyTo(PlatoonCreateNetworkMessage::followerRequest(vehicleId)).data() &&
           peerClosed(socket.get(), std::chrono::seconds(5));
}

void runOnTheLoop(Networking& net)
{
    std::atomic<bool> reached{false};
    boost::asio::post(net.getIoService(), [&reached] {
        reached = true;
    });
    ASSERT_TRUE(eventually([&] {
        return reached.load();
    }));
}

// Returns once the server's accept handler for `peer` is running, that is,
// waiting for the request inside the loop. An accept() done by the reactor
// is followed at once by its handler; one done while a handler starts the
// accept is queued before that handler returns. Either way a handler posted
// after a first posted one has run can only run nested in the server's wait.
void waitUntilServing(Networking& net, uint16_t serverPort, const Fd& peer)
{
    const auto peerPort = localPort(peer.get());
    ASSERT_TRUE(eventually([&] {
        return acceptedByServer(serverPort, peerPort);
    }));
    runOnTheLoop(net);
    runOnTheLoop(net);
}

// Destroys the Networking and returns how long that took.
double destroy(std::unique_ptr<Networking>& net)
{
    const auto start = Clock::now();
    net.reset();
    return secondsSince(start);
}

// Reads until the server closes the connection; false if it stays open.
bool closedByServer(int fd, milliseconds limit = std::chrono::seconds(5))
{
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (peerClosed(fd, milliseconds(50))) {
            return true;
        }
        unsigned char bytes[64];
        ::recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
    }
    return false;
}

TEST(Lifetime, ServerNeverAdvertisedGoesWithItsPtr)
{
    Networking net{testsupport::testWaitPolicy()};
    auto server = Server::create(net);
    std::weak_ptr<Server> alive = server;
    server->stop();
    server.reset();
    EXPECT_TRUE(alive.expired());
}

// Networking first: the pending accept holds the server after the
// application let go, and the Networking's end releases it.
TEST(Lifetime, ServingServerOutlivesItsPtrUntilTheNetworkingGoes)
{
    Reports reports;
    auto net = std::make_unique<Networking>(testsupport::testWaitPolicy());
    auto server = serve(*net, answer, reports.of('A'));
    const auto port = server->localEndpoint().port();
    std::weak_ptr<Server> alive = server;
    server.reset();

    EXPECT_FALSE(alive.expired());
    EXPECT_TRUE(servedProperly(port, 1));
    EXPECT_LT(destroy(net), PROMPT);
    EXPECT_TRUE(alive.expired());
    EXPECT_TRUE(reports.all().empty());
}

// Ptr first: once stopped, the aborted accept lets go on the loop thread and
// the last Ptr ends the server while the Networking still runs.
TEST(Lifetime, StoppedServerGoesWithItsLastPtrWhileTheLoopRuns)
{
    Reports reports;
    auto net = std::make_unique<Networking>(testsupport::testWaitPolicy());
    auto server = serve(*net, answer, reports.of('A'));
    std::weak_ptr<Server> alive = server;
    server->stop();
    server.reset();

    EXPECT_TRUE(eventually([&] {
        return alive.expired();
    }));
    EXPECT_LT(destroy(net), PROMPT);
    EXPECT_TRUE(reports.all().empty());
}

// A stopped server whose exchange is under way lives until the exchange has
// answered, then goes on the loop thread.
TEST(Lifetime, ExchangeKeepsAStoppedServerAliveUntilItHasAnswered)
{
    Reports reports;
    auto net = std::make_unique<Networking>(testsupport::testWaitPolicy());
    auto server = serve(*net, answer, reports.of('A'));
    const auto port = server->localEndpoint().port();
    std::weak_ptr<Server> alive = server;
    auto peer = rawConnect(port);
    const auto request = requestBytes(5);
    sendAll(peer.get(), prefix(request, 5));
    waitUntilServing(*net, port, peer);
    server->stop();
    server.reset();
    EXPECT_FALSE(alive.expired());

    sendAll(peer.get(), Bytes(request.begin() + 5, request.end()));
    EXPECT_EQ(receiveUpTo(peer.get(), 9), replyTo(PlatoonCreateNetworkMessage::followerRequest(5)).data());
    EXPECT_TRUE(eventually([&] {
        return alive.expired();
    }));
    EXPECT_LT(destroy(net), PROMPT);
    EXPECT_TRUE(reports.all().empty());
}

struct MidExchange
{
    const char* name;
    std::size_t bytesSent;
};

// The Networking goes while an exchange waits for its request or while the
// request callback sleeps: the interrupted wait fails with would_block, the
// report comes before the destructor returns, and the server goes with it.
TEST(Lifetime, NetworkingDestroyedMidExchangeReportsWouldBlockAndReleasesTheServer)
{
    const std::vector<MidExchange> stages = {
        {"peer connected, sent nothing", 0},
        {"peer sent 5 bytes", 5},
        {"request callback sleeping", 9},
    };
    for (const auto& stage : stages) {
        SCOPED_TRACE(stage.name);
        Reports reports;
        std::atomic<bool> entered{false};
        std::atomic<bool> returned{false};
        auto net = std::make_unique<Networking>(testsupport::testWaitPolicy());
        auto server = serve(
            *net,
            [&](const Server::Endpoint&, const PlatoonCreateNetworkMessage& request) {
                entered = true;
                std::this_thread::sleep_for(milliseconds(300));
                returned = true;
                return replyTo(request);
            },
            reports.of('A'));
        const auto port = server->localEndpoint().port();
        std::weak_ptr<Server> alive = server;
        auto peer = rawConnect(port);
        if (stage.bytesSent > 0) {
            sendAll(peer.get(), prefix(requestBytes(3), stage.bytesSent));
        }
        if (stage.bytesSent < 9) {
            waitUntilServing(*net, port, peer);
        } else {
            ASSERT_TRUE(eventually([&] {
                return entered.load();
            }));
        }
        server.reset();
        EXPECT_FALSE(alive.expired());

        EXPECT_LT(destroy(net), PROMPT);
        // The destructor waited for the sleeping callback to return.
        EXPECT_EQ(returned.load(), stage.bytesSent == 9);
        EXPECT_TRUE(alive.expired());
        EXPECT_EQ(reports.all(), (ReportList{{'A', asioError::would_block}}));
        EXPECT_TRUE(closedByServer(peer.get()));
    }
}

// The Networking goes while the request callback sleeps and more peers, their
// requests complete, wait in the backlog: once the loop is going away the
// server takes none of them, so the exchange in progress is the one report,
// and the waiting peers are closed unanswered.
TEST(Lifetime, NetworkingDestroyedMidExchangeTakesNothingFromTheBacklog)
{
    Reports reports;
    std::atomic<bool> entered{false};
    std::atomic<int> calls{0};
    auto net = std::make_unique<Networking>(testsupport::testWaitPolicy());
    auto server = serve(
        *net,
        [&](const Server::Endpoint&, const PlatoonCreateNetworkMessage& request) {
            ++calls;
            entered = true;
            std::this_thread::sleep_for(milliseconds(300));
            return replyTo(request);
        },
        reports.of('A'));
    const auto port = server->localEndpoint().port();
    auto inProgress = rawConnect(port);
    sendAll(inProgress.get(), requestBytes(1));
    ASSERT_TRUE(eventually([&] {
        return entered.load();
    }));
    std::vector<Fd> waiting;
    for (protocol::VehicleId vehicle = 2; vehicle <= 4; ++vehicle) {
        waiting.push_back(rawConnect(port));
        sendAll(waiting.back().get(), requestBytes(vehicle));
    }
    server.reset();

    EXPECT_LT(destroy(net), PROMPT);
    EXPECT_EQ(reports.all(), (ReportList{{'A', asioError::would_block}}));
    EXPECT_EQ(calls.load(), 1);
    for (auto& peer : waiting) {
        EXPECT_TRUE(receiveUpTo(peer.get(), 9, milliseconds(500)).empty()) << "a waiting peer was answered";
    }
}

// Two servers on one loop, with server A's exchange waiting for its peer's
// request, so that whatever B does runs nested inside A's wait.
class NestedServers : public ::testing::Test
{
protected:
    void SetUp() override
    {
        peerA = rawConnect(portA);
        waitUntilServing(*net, portA, peerA);
    }

    // Releases both servers and destroys the Networking; both must be gone.
    void tearDownLoop()
    {
        serverA.reset();
        serverB.reset();
        EXPECT_LT(destroy(net), PROMPT);
        EXPECT_TRUE(aliveA.expired());
        EXPECT_TRUE(aliveB.expired());
    }

    Reports reports;
    std::unique_ptr<Networking> net = std::make_unique<Networking>(testsupport::testWaitPolicy());
    Server::Ptr serverA = serve(*net, answer, reports.of('A'));
    Server::Ptr serverB = serve(*net, answer, reports.of('B'));
    const uint16_t portA = serverA->localEndpoint().port();
    const uint16_t portB = serverB->localEndpoint().port();
    std::weak_ptr<Server> aliveA = serverA;
    std::weak_ptr<Server> aliveB = serverB;
    Fd peerA;
};

// Server B answers a whole exchange inside the wait of server A on the same
// loop; then the Networking goes and only A's wait is interrupted.
TEST_F(NestedServers, SecondServerAnswersInsideTheFirstServersWait)
{
    EXPECT_TRUE(servedProperly(portB, 2));
    EXPECT_TRUE(servedProperly(portB, 3));
    // A is still waiting for its request: nothing reported yet.
    EXPECT_TRUE(reports.all().empty());

    tearDownLoop();
    EXPECT_EQ(reports.all(), (ReportList{{'A', asioError::would_block}}));
}

// B's exchange waits nested inside A's when the Networking goes: the inner
// wait ends first, then the outer one, each reported once.
TEST_F(NestedServers, InterruptedByTheNetworkingEndLastInFirstOut)
{
    auto peerB = rawConnect(portB);
    sendAll(peerB.get(), prefix(requestBytes(4), 5));
    waitUntilServing(*net, portB, peerB);

    tearDownLoop();
    EXPECT_EQ(reports.all(), (ReportList{{'B', asioError::would_block}, {'A', asioError::would_block}}));
    EXPECT_TRUE(closedByServer(peerA.get()));
    EXPECT_TRUE(closedByServer(peerB.get()));
}

} // namespace
