// The client's kept connections against raw servers that keep theirs, on
// every path of a call, in plaintext and over TLS: reuse, the closes a server
// makes between exchanges (seen before reuse, or met by the one retry), the
// failures that are never retried, and the pool's life across copies,
// threads and the Networking.

#include "RawKeptServer.hpp"
#include "TlsServiceSupport.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testsupport;
using std::chrono::milliseconds;

struct KeptCase
{
    ClientPath path;
    bool tls;
};

std::string caseName(const ::testing::TestParamInfo<KeptCase>& info)
{
    return std::string(nameOf(info.param.path)) + (info.param.tls ? "Tls" : "Plain");
}

const KeptCase EVERY_PATH[] = {
    {ClientPath::blocking, false},
    {ClientPath::blockingOnLoop, false},
    {ClientPath::async, false},
    {ClientPath::blocking, true},
    {ClientPath::blockingOnLoop, true},
    {ClientPath::async, true},
};

std::shared_ptr<const tls::ServerContext> serverContext()
{
    static const auto context = tls::ServerContext::create(serverUsing(certificates().server));
    return context;
}

std::shared_ptr<const tls::ClientContext> clientContext()
{
    static const auto context = goodClientContext();
    return context;
}

Client::Options keeping(bool overTls, networking::Duration idleTimeout = boost::posix_time::seconds(15))
{
    Client::Options options;
    options.tls = overTls ? clientContext() : nullptr;
    options.keepConnections = true;
    options.idleTimeout = idleTimeout;
    return options;
}

std::string describe(const Client::Statistics& statistics)
{
    return "opened " + std::to_string(statistics.opened) + " reused " + std::to_string(statistics.reused) +
           " retried " + std::to_string(statistics.retried) + " idle " + std::to_string(statistics.idle);
}

std::string describe(const KeptPeerCounts& counts)
{
    return "accepted " + std::to_string(counts.accepted) + " requests " + std::to_string(counts.requests) +
           " answered " + std::to_string(counts.answered) + " closed in order " +
           std::to_string(counts.closedInOrder) + " peer closed " + std::to_string(counts.peerClosed) +
           " resets " + std::to_string(counts.resets);
}

/// Every call either took a waiting connection (reused) or opened one, and a
/// retry opened one more.
void expectEveryCallAccounted(const Client::Statistics& statistics, std::size_t calls)
{
    EXPECT_EQ(statistics.opened + statistics.reused, calls + statistics.retried) << describe(statistics);
}

class KeptConnections : public ::testing::TestWithParam<KeptCase>
{
protected:
    std::unique_ptr<KeptConnectionServer> serve(KeptPeerBehaviour behaviour) const
    {
        return std::make_unique<KeptConnectionServer>(behaviour, GetParam().tls ? serverContext() : nullptr);
    }

    std::unique_ptr<TestClient> keepingClient(networking::Duration idleTimeout = boost::posix_time::seconds(15)) const
    {
        return std::make_unique<TestClient>(keeping(GetParam().tls, idleTimeout));
    }

    static void expectAnswered(const CallOutcome& outcome, std::uint32_t vehicle)
    {
        ASSERT_TRUE(outcome.response) << outcome;
        EXPECT_EQ(outcome.response->getPlatoonId(), vehicle * 7 + 1);
    }
};

TEST_P(KeptConnections, OneConnectionCarriesAHundredCalls)
{
    const auto server = serve({});
    auto client = keepingClient();
    for (std::uint32_t vehicle = 1; vehicle <= 100; ++vehicle) {
        expectAnswered(client->call(GetParam().path, server->port(), vehicle), vehicle);
    }
    const auto statistics = client->get().statistics();
    EXPECT_EQ(statistics.opened, 1u) << describe(statistics);
    EXPECT_EQ(statistics.reused, 99u) << describe(statistics);
    EXPECT_EQ(statistics.retried, 0u) << describe(statistics);
    EXPECT_EQ(statistics.idle, 1u) << describe(statistics);
    EXPECT_EQ(server->counts().accepted, 1u) << describe(server->counts());
    EXPECT_EQ(server->counts().requests, 100u) << describe(server->counts());
}

// A close the server makes between exchanges, long enough before the next
// call for its FIN to be there, is seen before the connection is reused.
TEST_P(KeptConnections, ServerIdleCloseBetweenCallsCostsANewConnection)
{
    KeptPeerBehaviour behaviour;
    behaviour.idleTimeout = milliseconds(30);
    const auto server = serve(behaviour);
    auto client = keepingClient();
    expectAnswered(client->call(GetParam().path, server->port(), 1), 1);
    ASSERT_TRUE(eventually([&] { return server->counts().closedInOrder == 1; })) << describe(server->counts());
    std::this_thread::sleep_for(milliseconds(20)); // the FIN (and close_notify) crosses
    expectAnswered(client->call(GetParam().path, server->port(), 2), 2);
    const auto statistics = client->get().statistics();
    EXPECT_EQ(statistics.opened, 2u) << describe(statistics);
    EXPECT_EQ(statistics.reused, 0u) << describe(statistics);
    EXPECT_EQ(statistics.retried, 0u) << describe(statistics);
    EXPECT_EQ(server->counts().requests, 2u) << describe(server->counts());
}

// The next call may start before the FIN after the third response is there:
// then it meets the close and makes its one retry. Either way no call fails.
TEST_P(KeptConnections, ServerThatClosesAfterThreeExchanges)
{
    KeptPeerBehaviour behaviour;
    behaviour.exchangesPerConnection = 3;
    const auto server = serve(behaviour);
    auto client = keepingClient();
    for (std::uint32_t vehicle = 1; vehicle <= 10; ++vehicle) {
        expectAnswered(client->call(GetParam().path, server->port(), vehicle), vehicle);
    }
    const auto statistics = client->get().statistics();
    EXPECT_EQ(statistics.opened, 4u) << describe(statistics);
    expectEveryCallAccounted(statistics, 10);
    EXPECT_EQ(server->counts().accepted, 4u) << describe(server->counts());
    EXPECT_EQ(server->counts().requests, 10u) << describe(server->counts());
}

TEST_P(KeptConnections, ConnectionIdlePastTheClientsTimeoutIsClosedNotReused)
{
    const auto server = serve({});
    auto client = keepingClient(boost::posix_time::milliseconds(40));
    expectAnswered(client->call(GetParam().path, server->port(), 1), 1);
    std::this_thread::sleep_for(milliseconds(120));
    expectAnswered(client->call(GetParam().path, server->port(), 2), 2);
    const auto statistics = client->get().statistics();
    EXPECT_EQ(statistics.opened, 2u) << describe(statistics);
    EXPECT_EQ(statistics.reused, 0u) << describe(statistics);
    EXPECT_TRUE(eventually([&] { return server->counts().peerClosed == 1; })) << describe(server->counts());
}

// The server decides to close just as the request arrives: it discards the
// request, so the call is made once more on a new connection, and the
// request ran once.
TEST_P(KeptConnections, OrderlyCloseBeforeTheResponseIsRetriedOnce)
{
    KeptPeerBehaviour behaviour;
    behaviour.closeOnNextRequest = 1;
    const auto server = serve(behaviour);
    auto client = keepingClient();
    expectAnswered(client->call(GetParam().path, server->port(), 1), 1);
    expectAnswered(client->call(GetParam().path, server->port(), 2), 2);
    const auto statistics = client->get().statistics();
    EXPECT_EQ(statistics.opened, 2u) << describe(statistics);
    EXPECT_EQ(statistics.reused, 1u) << describe(statistics);
    EXPECT_EQ(statistics.retried, 1u) << describe(statistics);
    EXPECT_EQ(server->counts().accepted, 2u) << describe(server->counts());
    EXPECT_EQ(server->counts().requests, 2u) << describe(server->counts());
}

// Failures after which the server may have run the request: reported as a
// call without kept connections would report them, never made again, and
// the connection is not used again.
struct UnretriedFailure
{
    const char* name;
    KeptPeerBehaviour behaviour;
    std::size_t requestsRun; // by the two calls
};

KeptPeerBehaviour resettingOnSecondRequest()
{
    KeptPeerBehaviour behaviour;
    behaviour.resetOnNextRequest = 1;
    return behaviour;
}

KeptPeerBehaviour refusingVehicleTwo()
{
    KeptPeerBehaviour behaviour;
    behaviour.refusedVehicle = 2;
    return behaviour;
}

KeptPeerBehaviour cuttingSecondResponse()
{
    KeptPeerBehaviour behaviour;
    behaviour.cutNextResponse = 1;
    return behaviour;
}

// The reused connection is closed in order unread; the retry's new
// connection is refused: that failure is reported, with no second retry.
KeptPeerBehaviour closingThenRefusingVehicleTwo()
{
    KeptPeerBehaviour behaviour;
    behaviour.closeOnNextRequest = 1;
    behaviour.refusedVehicle = 2;
    return behaviour;
}

const UnretriedFailure UNRETRIED_FAILURES[] = {
    {"reset before the response", resettingOnSecondRequest(), 1},
    {"request refused", refusingVehicleTwo(), 2},
    {"response cut after its first byte", cuttingSecondResponse(), 2},
    {"the retry's new connection refused", closingThenRefusingVehicleTwo(), 2},
};

TEST_P(KeptConnections, FailuresAfterTheRequestMayHaveRunAreReportedNotRetried)
{
    for (const auto& failure : UNRETRIED_FAILURES) {
        SCOPED_TRACE(failure.name);
        const auto server = serve(failure.behaviour);
        auto client = keepingClient();
        expectAnswered(client->call(GetParam().path, server->port(), 1), 1);
        const auto failed = client->call(GetParam().path, server->port(), 2);
        EXPECT_FALSE(failed.response) << failed;
        EXPECT_TRUE(failed.code) << failed;
        EXPECT_EQ(server->counts().requests, failure.requestsRun) << describe(server->counts());
        const bool retried = failure.behaviour.closeOnNextRequest != 0;
        EXPECT_EQ(client->get().statistics().retried, retried ? 1u : 0u) << describe(client->get().statistics());
        EXPECT_EQ(client->get().statistics().idle, 0u) << describe(client->get().statistics());
        // The next call goes through on a new connection.
        expectAnswered(client->call(GetParam().path, server->port(), 3), 3);
        EXPECT_EQ(client->get().statistics().reused, 1u) << describe(client->get().statistics());
    }
}

TEST_P(KeptConnections, BytesNobodyAskedForEndTheWaitingConnection)
{
    KeptPeerBehaviour behaviour;
    behaviour.straysAfter = 1;
    const auto server = serve(behaviour);
    auto client = keepingClient();
    expectAnswered(client->call(GetParam().path, server->port(), 1), 1);
    std::this_thread::sleep_for(milliseconds(30)); // the strays arrive while it waits
    expectAnswered(client->call(GetParam().path, server->port(), 2), 2);
    const auto statistics = client->get().statistics();
    EXPECT_EQ(statistics.opened, 2u) << describe(statistics);
    EXPECT_EQ(statistics.reused, 0u) << describe(statistics);
    EXPECT_TRUE(eventually([&] { return server->counts().peerClosed == 1; })) << describe(server->counts());
}

// The race that loses requests where a client reuses blindly: the server
// ends idle connections after a few milliseconds, the calls come spaced
// around that, and every one of them is answered, each request run once.
TEST_P(KeptConnections, CallsSpacedAroundTheServersIdleTimeoutAllSucceed)
{
    KeptPeerBehaviour behaviour;
    behaviour.idleTimeout = milliseconds(5);
    const auto server = serve(behaviour);
    auto client = keepingClient(boost::posix_time::seconds(10));
    constexpr std::uint32_t CALLS = 2000;
    const std::chrono::microseconds spacing[] = {std::chrono::microseconds(3000), std::chrono::microseconds(4500),
                                                 std::chrono::microseconds(5000), std::chrono::microseconds(5500),
                                                 std::chrono::microseconds(7000)};
    std::size_t failed = 0;
    for (std::uint32_t vehicle = 1; vehicle <= CALLS; ++vehicle) {
        const auto outcome = client->call(GetParam().path, server->port(), vehicle);
        if (!outcome.response) {
            ++failed;
            ADD_FAILURE() << "call " << vehicle << ": " << outcome;
        }
        std::this_thread::sleep_for(spacing[vehicle % 5]);
    }
    EXPECT_EQ(failed, 0u);
    EXPECT_EQ(server->counts().requests, CALLS) << describe(server->counts());
    const auto statistics = client->get().statistics();
    expectEveryCallAccounted(statistics, CALLS);
    std::cout << "figures: " << describe(statistics) << "; server " << describe(server->counts()) << '\n';
}

INSTANTIATE_TEST_SUITE_P(EveryPath, KeptConnections, ::testing::ValuesIn(EVERY_PATH), caseName);

// What holds for a client as a whole rather than for one path.
class KeptClient : public ::testing::TestWithParam<bool>
{
protected:
    std::unique_ptr<KeptConnectionServer> serve(KeptPeerBehaviour behaviour = {}) const
    {
        return std::make_unique<KeptConnectionServer>(behaviour, GetParam() ? serverContext() : nullptr);
    }
};

TEST_P(KeptClient, EveryPathTakesTheConnectionAnotherLeft)
{
    const auto server = serve();
    TestClient client(keeping(GetParam()));
    std::uint32_t vehicle = 0;
    for (int round = 0; round < 3; ++round) {
        for (const auto path : {ClientPath::blocking, ClientPath::async, ClientPath::blockingOnLoop}) {
            ++vehicle;
            const auto outcome = client.call(path, server->port(), vehicle);
            ASSERT_TRUE(outcome.response) << nameOf(path) << ": " << outcome;
        }
    }
    const auto statistics = client.get().statistics();
    EXPECT_EQ(statistics.opened, 1u) << describe(statistics);
    EXPECT_EQ(statistics.reused, vehicle - 1) << describe(statistics);
    EXPECT_EQ(server->counts().accepted, 1u) << describe(server->counts());
}

// Over TLS a connection is taken only for the name it was checked against;
// in plaintext the name does not matter.
TEST_P(KeptClient, ConnectionIsTakenForTheSameNameOnlyOverTls)
{
    const auto server = serve();
    TestClient client(keeping(GetParam()));
    ASSERT_TRUE(client.call(ClientPath::blocking, server->port(), 1, boost::posix_time::seconds(2), "127.0.0.1").response);
    ASSERT_TRUE(client.call(ClientPath::blocking, server->port(), 2, boost::posix_time::seconds(2), "localhost").response);
    ASSERT_TRUE(client.call(ClientPath::async, server->port(), 3, boost::posix_time::seconds(2), "localhost").response);
    const auto statistics = client.get().statistics();
    EXPECT_EQ(statistics.opened, GetParam() ? 2u : 1u) << describe(statistics);
    EXPECT_EQ(statistics.reused, GetParam() ? 1u : 2u) << describe(statistics);
}

TEST_P(KeptClient, WaitingConnectionsPastTheLimitAreClosed)
{
    const auto server = serve();
    auto options = keeping(GetParam());
    options.maxIdlePerEndpoint = 2;
    TestClient client(options);
    std::vector<std::future<Message>> calls;
    for (std::uint32_t vehicle = 1; vehicle <= 5; ++vehicle) {
        calls.push_back(client.get().asyncCall("127.0.0.1", server->port(), Message::followerRequest(vehicle),
                                               std::chrono::seconds(5), boost::asio::use_future));
    }
    for (auto& call : calls) {
        call.get();
    }
    EXPECT_EQ(client.get().statistics().opened, 5u) << describe(client.get().statistics());
    EXPECT_EQ(client.get().statistics().idle, 2u) << describe(client.get().statistics());
    EXPECT_TRUE(eventually([&] { return server->counts().peerClosed == 3; })) << describe(server->counts());
    EXPECT_TRUE(eventually([&] { return server->open() == 2; })) << server->open();
}

TEST_P(KeptClient, LastCopyClosesTheWaitingConnections)
{
    const auto server = serve();
    networking::Networking net;
    std::optional<Client> first(std::in_place, net, keeping(GetParam()));
    first->call("127.0.0.1", server->port(), Message::followerRequest(1), std::chrono::seconds(2));
    std::optional<Client> second(std::in_place, *first);
    second->call("127.0.0.1", server->port(), Message::followerRequest(2), std::chrono::seconds(2));
    EXPECT_EQ(second->statistics().reused, 1u) << describe(second->statistics());
    first.reset();
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(server->counts().peerClosed, 0u) << describe(server->counts());
    EXPECT_EQ(second->statistics().idle, 1u);
    second.reset();
    EXPECT_TRUE(eventually([&] { return server->counts().peerClosed == 1; })) << describe(server->counts());
    EXPECT_TRUE(eventually([&] { return server->open() == 0; }));
}

// The waiting connections hold nothing of the loop: the Networking may go
// first (run under AddressSanitizer), and the client's end closes them.
TEST_P(KeptClient, NetworkingDestroyedWhileConnectionsWait)
{
    const auto server = serve();
    auto net = std::make_unique<networking::Networking>();
    std::optional<Client> client(std::in_place, *net, keeping(GetParam()));
    std::vector<std::future<Message>> calls;
    for (std::uint32_t vehicle = 1; vehicle <= 3; ++vehicle) {
        calls.push_back(client->asyncCall("127.0.0.1", server->port(), Message::followerRequest(vehicle),
                                          std::chrono::seconds(5), boost::asio::use_future));
    }
    for (auto& call : calls) {
        call.get();
    }
    client->call("127.0.0.1", server->port(), Message::followerRequest(4), std::chrono::seconds(2));
    ASSERT_EQ(client->statistics().idle, 3u) << describe(client->statistics());
    net.reset();
    EXPECT_EQ(client->statistics().idle, 3u);
    client.reset();
    EXPECT_TRUE(eventually([&] { return server->counts().peerClosed == 3; })) << describe(server->counts());
}

// Copies of one client on several threads, each by another path: one pool,
// no connection in two calls at once, never more connections than calls in
// flight (run under ThreadSanitizer).
TEST_P(KeptClient, CopiesOnSeveralThreadsShareOnePool)
{
    const auto server = serve();
    networking::Networking net;
    const Client original(net, keeping(GetParam()));
    constexpr std::uint32_t THREADS = 4;
    constexpr std::uint32_t CALLS = 50;
    std::atomic<std::uint32_t> failures{0};
    std::vector<std::thread> threads;
    for (std::uint32_t thread = 0; thread < THREADS; ++thread) {
        threads.emplace_back([&, thread] {
            Client copy(original);
            for (std::uint32_t call = 0; call < CALLS; ++call) {
                const auto vehicle = thread * 1000 + call;
                try {
                    Message response;
                    if (call % 2 == 0) {
                        response = copy.call("127.0.0.1", server->port(), Message::followerRequest(vehicle),
                                             std::chrono::seconds(5));
                    } else {
                        response = copy.asyncCall("127.0.0.1", server->port(), Message::followerRequest(vehicle),
                                                  std::chrono::seconds(5), boost::asio::use_future)
                                       .get();
                    }
                    if (response.getPlatoonId() != vehicle * 7 + 1) {
                        ++failures;
                    }
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0u);
    const auto statistics = original.statistics();
    EXPECT_LE(statistics.opened, THREADS) << describe(statistics);
    expectEveryCallAccounted(statistics, THREADS * CALLS);
    EXPECT_EQ(server->counts().accepted, statistics.opened) << describe(server->counts());
    EXPECT_EQ(server->counts().requests, THREADS * CALLS) << describe(server->counts());
}

// K asyncCalls in flight to one endpoint: a connection each, no pipelining.
TEST_P(KeptClient, ConcurrentAsyncCallsUseAConnectionEach)
{
    constexpr std::uint32_t IN_FLIGHT = 8;
    const auto server = serve({});
    auto client = std::make_unique<TestClient>(keeping(GetParam()));
    for (int round = 0; round < 2; ++round) {
        std::vector<std::future<Message>> calls;
        for (std::uint32_t vehicle = 1; vehicle <= IN_FLIGHT; ++vehicle) {
            calls.push_back(client->get().asyncCall("127.0.0.1", server->port(), Message::followerRequest(vehicle),
                                                    std::chrono::seconds(5), boost::asio::use_future));
        }
        for (std::uint32_t vehicle = 1; vehicle <= IN_FLIGHT; ++vehicle) {
            EXPECT_EQ(calls[vehicle - 1].get().getPlatoonId(), vehicle * 7 + 1);
        }
    }
    const auto statistics = client->get().statistics();
    // The first round found none waiting: it opened one each, all at once.
    EXPECT_EQ(statistics.opened, IN_FLIGHT) << describe(statistics);
    EXPECT_EQ(statistics.reused, IN_FLIGHT) << describe(statistics);
    EXPECT_EQ(statistics.idle, IN_FLIGHT) << describe(statistics);
    EXPECT_EQ(server->counts().accepted, IN_FLIGHT) << describe(server->counts());
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, KeptClient, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return std::string(info.param ? "Tls" : "Plain");
});

// A client that keeps connections against a server that closes after every
// response, as one without kept connections does. With time between calls
// for the server's close to arrive, it is seen before reuse and every call is
// answered on a new connection. Back to back, a request may overtake that
// close: the server then closes with the request unread, which resets the
// connection, and the call fails as any reset does, never retried (a reset
// may follow a request the server ran). Either way no request runs twice and
// none is reported answered that the server did not answer.
TEST(KeptConnectionsMixedPeers, ClientKeepingAgainstAServerThatClosesAfterEachResponse)
{
    struct Pace
    {
        const char* name;
        milliseconds between;
        bool everyCallAnswered;
    };
    const Pace paces[] = {
        {"spaced", milliseconds(50), true},
        {"back to back", milliseconds(0), false},
    };
    for (const auto& pace : paces) {
        for (const auto& mode : {ONE_AT_A_TIME, CONCURRENT}) {
            for (const bool overTls : {false, true}) {
                SCOPED_TRACE(std::string(pace.name) + " " + mode.name + (overTls ? " TLS" : " plaintext"));
                TestServer server(mode, overTls ? serverContext() : nullptr);
                TestClient client(keeping(overTls));
                std::uint32_t vehicle = 0;
                std::uint64_t answered = 0;
                for (int round = 0; round < 10; ++round) {
                    for (const auto path : {ClientPath::blocking, ClientPath::blockingOnLoop, ClientPath::async}) {
                        const auto outcome = client.call(path, server.port(), ++vehicle);
                        if (outcome.response) {
                            ++answered;
                            EXPECT_EQ(outcome.response->getPlatoonId(), vehicle * 7 + 1);
                        } else {
                            EXPECT_FALSE(pace.everyCallAnswered) << nameOf(path) << ": " << outcome;
                            EXPECT_EQ(outcome.code, boost::asio::error::connection_reset)
                                << nameOf(path) << ": " << outcome;
                        }
                        std::this_thread::sleep_for(pace.between);
                    }
                }
                const auto statistics = client.get().statistics();
                expectEveryCallAccounted(statistics, vehicle);
                if (pace.everyCallAnswered) {
                    EXPECT_EQ(statistics.opened, vehicle) << describe(statistics);
                }
                EXPECT_TRUE(eventually([&] { return server.statistics().answered == answered; }))
                    << "answered " << answered << " of " << vehicle;
                EXPECT_TRUE(eventually([&] { return server.statistics().inProgress == 0; }));
                EXPECT_EQ(server.statistics().answered, answered);
                EXPECT_TRUE(server.seen().reports().empty());
                std::cout << "figures: " << pace.name << " " << mode.name << (overTls ? " TLS" : " plaintext") << ": "
                          << vehicle - answered << " of " << vehicle << " calls reset; " << describe(statistics)
                          << '\n';
            }
        }
    }
}

TEST(KeptConnectionsOptions, ClientRefusesLimitsNoConnectionCouldMeet)
{
    struct Refused
    {
        const char* name;
        networking::Duration idleTimeout;
        std::size_t maxIdlePerEndpoint;
    };
    const Refused refused[] = {
        {"zero idle timeout", boost::posix_time::seconds(0), 16},
        {"negative idle timeout", boost::posix_time::milliseconds(-5), 16},
        {"infinite idle timeout", boost::posix_time::pos_infin, 16},
        {"idle timeout not a time", boost::posix_time::not_a_date_time, 16},
        {"no connection per endpoint", boost::posix_time::seconds(15), 0},
    };
    networking::Networking net;
    for (const auto& options : refused) {
        SCOPED_TRACE(options.name);
        for (const bool keep : {true, false}) {
            Client::Options given;
            given.keepConnections = keep;
            given.idleTimeout = options.idleTimeout;
            given.maxIdlePerEndpoint = options.maxIdlePerEndpoint;
            EXPECT_THROW(Client(net, given), std::invalid_argument);
        }
    }
    Client::Options good;
    good.idleTimeout = std::chrono::microseconds(1);
    good.maxIdlePerEndpoint = 1;
    EXPECT_NO_THROW(Client(net, good));
}

TEST(KeptConnectionsOptions, WithoutKeptConnectionsEveryCallHasItsOwn)
{
    const KeptConnectionServer server({});
    TestClient client(Client::Options{});
    for (std::uint32_t vehicle = 1; vehicle <= 3; ++vehicle) {
        for (const auto path : {ClientPath::blocking, ClientPath::blockingOnLoop, ClientPath::async}) {
            ASSERT_TRUE(client.call(path, server.port(), vehicle).response);
        }
    }
    EXPECT_TRUE(eventually([&] { return server.counts().peerClosed == 9; })) << describe(server.counts());
    EXPECT_EQ(server.counts().accepted, 9u);
    const auto statistics = client.get().statistics();
    EXPECT_EQ(statistics.opened + statistics.reused + statistics.retried + statistics.idle, 0u);
}

} // namespace
