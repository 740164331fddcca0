// The client's kept connections against the library's own server with kept
// connections, in both server modes, on every path of a call, in plaintext
// and over TLS: reuse, the server's closes between exchanges (idle timeout,
// exchange limit) seen before reuse or met by the one retry, a refused
// request reported and never retried, and a client that keeps none.

#include "TlsServiceSupport.hpp"

#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using namespace testsupport;
using std::chrono::milliseconds;

constexpr std::uint32_t REFUSED_VEHICLE = 1000000; // beyond every other call's vehicle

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

struct KeptServerSettings
{
    networking::Duration idleTimeout = boost::posix_time::seconds(30);
    std::size_t maxExchangesPerConnection = 0;
};

/// A library server with kept connections on a loop of its own, counting
/// how often its request callback ran; it refuses REFUSED_VEHICLE.
class KeptServer
{
public:
    KeptServer(const ServerMode& mode, bool overTls, const KeptServerSettings& settings)
    {
        auto options = mode.options<Server>();
        options.requestTimeout = boost::posix_time::seconds(5);
        options.responseTimeout = boost::posix_time::seconds(5);
        options.tls = overTls ? serverContext() : nullptr;
        options.keepConnections = true;
        options.idleTimeout = settings.idleTimeout;
        options.maxExchangesPerConnection = settings.maxExchangesPerConnection;
        server = Server::create(net, options);
        server->advertiseService(
            "127.0.0.1",
            0,
            [this](const Server::Peer&, const Message& request) {
                ++ran;
                if (request.getVehicleId() == REFUSED_VEHICLE) {
                    throw boost::system::system_error(make_error_code(boost::system::errc::permission_denied));
                }
                return answerFor(request);
            },
            [this](const boost::system::system_error& error) {
                record.report(error);
            });
    }
    ~KeptServer() { server->stop(); }

    std::uint16_t port() const { return server->localEndpoint().port(); }
    Server::Statistics statistics() const { return server->statistics(); }
    std::uint64_t callbackRuns() const { return ran.load(); }
    const ServerRecord& seen() const { return record; }

private:
    ServerRecord record;
    std::atomic<std::uint64_t> ran{0};
    networking::Networking net;
    Server::Ptr server;
};

Client::Options keeping(bool overTls)
{
    Client::Options options;
    options.tls = overTls ? clientContext() : nullptr;
    options.keepConnections = true;
    options.idleTimeout = boost::posix_time::seconds(10);
    return options;
}

std::string describe(const Client::Statistics& statistics)
{
    return "client opened " + std::to_string(statistics.opened) + " reused " + std::to_string(statistics.reused) +
           " retried " + std::to_string(statistics.retried) + " idle " + std::to_string(statistics.idle);
}

std::string describe(const Server::Statistics& statistics)
{
    return "server accepted " + std::to_string(statistics.accepted) + " answered " +
           std::to_string(statistics.answered) + " failed " + std::to_string(statistics.failed) + " waiting " +
           std::to_string(statistics.waitingConnections) + " closed between exchanges " +
           std::to_string(statistics.closedBetweenExchanges);
}

using KeptCase = std::tuple<ServerMode, ClientPath, bool>;

// The server counts a response once its write has completed, which may be
// just after the client read it: its counts are awaited, not read at once.
class ClientKeptAgainstServer : public ::testing::TestWithParam<KeptCase>
{
protected:
    const ServerMode& mode() const { return std::get<0>(GetParam()); }
    ClientPath path() const { return std::get<1>(GetParam()); }
    bool overTls() const { return std::get<2>(GetParam()); }

    std::unique_ptr<KeptServer> serve(const KeptServerSettings& settings = {}) const
    {
        return std::make_unique<KeptServer>(mode(), overTls(), settings);
    }

    std::unique_ptr<TestClient> keepingClient() const { return std::make_unique<TestClient>(keeping(overTls())); }

    static void expectAnswered(const CallOutcome& outcome, std::uint32_t vehicle)
    {
        ASSERT_TRUE(outcome.response) << "vehicle " << vehicle << ": " << outcome;
        EXPECT_EQ(outcome.response->getPlatoonId(), vehicle * 7 + 1);
    }
};

TEST_P(ClientKeptAgainstServer, HundredCallsOneAfterAnotherUseOneConnection)
{
    const auto server = serve();
    const auto client = keepingClient();
    for (std::uint32_t vehicle = 1; vehicle <= 100; ++vehicle) {
        expectAnswered(client->call(path(), server->port(), vehicle), vehicle);
    }
    const auto statistics = client->get().statistics();
    EXPECT_EQ(statistics.opened, 1u) << describe(statistics);
    EXPECT_EQ(statistics.reused, 99u) << describe(statistics);
    EXPECT_EQ(statistics.retried, 0u) << describe(statistics);
    EXPECT_EQ(statistics.idle, 1u) << describe(statistics);
    EXPECT_EQ(server->statistics().accepted, 1u) << describe(server->statistics());
    EXPECT_TRUE(eventually([&] { return server->statistics().answered == 100u; })) << describe(server->statistics());
    EXPECT_TRUE(server->seen().reports().empty());
}

// The server closes the waiting connection once its idle timeout passes;
// the next call sees the close before reuse and opens a new one.
TEST_P(ClientKeptAgainstServer, ServerIdleTimeoutBetweenCallsCostsANewConnection)
{
    KeptServerSettings settings;
    settings.idleTimeout = boost::posix_time::milliseconds(50);
    const auto server = serve(settings);
    const auto client = keepingClient();
    expectAnswered(client->call(path(), server->port(), 1), 1);
    ASSERT_TRUE(eventually([&] { return server->statistics().closedBetweenExchanges == 1; }))
        << describe(server->statistics());
    expectAnswered(client->call(path(), server->port(), 2), 2);
    const auto statistics = client->get().statistics();
    EXPECT_EQ(statistics.opened, 2u) << describe(statistics);
    EXPECT_EQ(statistics.opened + statistics.reused, 2u + statistics.retried) << describe(statistics);
    EXPECT_EQ(server->statistics().accepted, 2u) << describe(server->statistics());
    EXPECT_EQ(server->callbackRuns(), 2u);
    EXPECT_TRUE(server->seen().reports().empty());
}

TEST_P(ClientKeptAgainstServer, ServerThatClosesAfterThreeExchanges)
{
    KeptServerSettings settings;
    settings.maxExchangesPerConnection = 3;
    const auto server = serve(settings);
    const auto client = keepingClient();
    for (std::uint32_t vehicle = 1; vehicle <= 10; ++vehicle) {
        expectAnswered(client->call(path(), server->port(), vehicle), vehicle);
    }
    const auto statistics = client->get().statistics();
    EXPECT_EQ(statistics.opened, 4u) << describe(statistics);
    EXPECT_EQ(statistics.opened + statistics.reused, 10u + statistics.retried) << describe(statistics);
    EXPECT_EQ(server->statistics().accepted, 4u) << describe(server->statistics());
    EXPECT_TRUE(eventually([&] { return server->statistics().answered == 10u; })) << describe(server->statistics());
    EXPECT_EQ(server->callbackRuns(), 10u);
    EXPECT_TRUE(server->seen().reports().empty());
}

// The race that loses requests where a client reuses blindly: the server
// ends idle connections after a few milliseconds, the calls come spaced
// around that, and every call is answered, the callback run once for each.
TEST_P(ClientKeptAgainstServer, CallsSpacedAroundTheServersIdleTimeoutAllSucceed)
{
    KeptServerSettings settings;
    settings.idleTimeout = boost::posix_time::milliseconds(5);
    const auto server = serve(settings);
    const auto client = keepingClient();
    constexpr std::uint32_t CALLS = 1500;
    const std::chrono::microseconds spacing[] = {std::chrono::microseconds(3000), std::chrono::microseconds(4500),
                                                 std::chrono::microseconds(5000), std::chrono::microseconds(5500),
                                                 std::chrono::microseconds(7000)};
    std::size_t failed = 0;
    for (std::uint32_t vehicle = 1; vehicle <= CALLS; ++vehicle) {
        const auto outcome = client->call(path(), server->port(), vehicle, boost::posix_time::seconds(10));
        if (!outcome.response) {
            ++failed;
            ADD_FAILURE() << "call " << vehicle << ": " << outcome;
        }
        std::this_thread::sleep_for(spacing[vehicle % 5]);
    }
    EXPECT_EQ(failed, 0u);
    EXPECT_EQ(server->callbackRuns(), CALLS);
    EXPECT_TRUE(eventually([&] { return server->statistics().answered == CALLS; })) << describe(server->statistics());
    EXPECT_EQ(server->statistics().failed, 0u) << describe(server->statistics());
    const auto statistics = client->get().statistics();
    EXPECT_EQ(statistics.opened + statistics.reused, CALLS + statistics.retried) << describe(statistics);
    std::cout << "figures: " << describe(statistics) << "; " << describe(server->statistics()) << '\n';
}

// The server ran the refused request and reset the connection: the client
// reports the failure and does not send the request again.
TEST_P(ClientKeptAgainstServer, RefusedRequestOnAKeptConnectionIsReportedNotRetried)
{
    const auto server = serve();
    const auto client = keepingClient();
    expectAnswered(client->call(path(), server->port(), 1), 1);
    const auto refused = client->call(path(), server->port(), REFUSED_VEHICLE);
    EXPECT_FALSE(refused.response) << refused;
    EXPECT_EQ(server->callbackRuns(), 2u);
    EXPECT_TRUE(eventually([&] { return server->seen().reports().size() == 1; }));
    expectAnswered(client->call(path(), server->port(), 3), 3);
    EXPECT_EQ(server->callbackRuns(), 3u);
    const auto statistics = client->get().statistics();
    EXPECT_EQ(statistics.retried, 0u) << describe(statistics);
    EXPECT_EQ(statistics.reused, 1u) << describe(statistics);
    EXPECT_EQ(statistics.opened, 2u) << describe(statistics);
    EXPECT_EQ(server->seen().reports().size(), 1u);
}

// A client that keeps no connection closes each after its response: the
// server, waiting for a next request, sees it go with no report.
TEST_P(ClientKeptAgainstServer, ClientWithoutKeptConnections)
{
    const auto server = serve();
    TestClient client(overTls() ? clientContext() : nullptr);
    for (std::uint32_t vehicle = 1; vehicle <= 10; ++vehicle) {
        expectAnswered(client.call(path(), server->port(), vehicle), vehicle);
    }
    EXPECT_TRUE(eventually([&] {
        const auto statistics = server->statistics();
        return statistics.openConnections == 0 && statistics.closedBetweenExchanges == 10;
    })) << describe(server->statistics());
    EXPECT_EQ(server->statistics().accepted, 10u);
    EXPECT_EQ(server->statistics().failed, 0u);
    EXPECT_TRUE(server->seen().reports().empty());
    EXPECT_EQ(client.get().statistics().opened, 0u);
}

// Connections left waiting by asyncCalls in flight at once, then the
// client's Networking destroyed, then the client: the waiting connections
// outlive the loop, and close with the last copy; the server sees each go
// while it waits, with no report.
TEST(ClientKeptAgainstServerLifetime, NetworkingThenClientDestroyedWhileConnectionsWait)
{
    for (const auto& mode : {ONE_AT_A_TIME, CONCURRENT}) {
        for (const bool overTls : {false, true}) {
            SCOPED_TRACE(std::string(mode.name) + (overTls ? " TLS" : " plaintext"));
            KeptServer server(mode, overTls, {});
            auto net = std::make_unique<networking::Networking>();
            auto client = std::make_unique<Client>(*net, keeping(overTls));
            std::optional<Client> copy(*client);
            std::vector<std::future<Message>> calls;
            for (std::uint32_t vehicle = 1; vehicle <= 3; ++vehicle) {
                calls.push_back(client->asyncCall("127.0.0.1", server.port(), Message::followerRequest(vehicle),
                                                  std::chrono::seconds(5), boost::asio::use_future));
            }
            for (std::uint32_t vehicle = 1; vehicle <= 3; ++vehicle) {
                EXPECT_EQ(calls[vehicle - 1].get().getPlatoonId(), vehicle * 7 + 1);
            }
            const auto opened = client->statistics().opened;
            EXPECT_EQ(client->statistics().idle, opened) << describe(client->statistics());
            ASSERT_TRUE(eventually([&] { return server.statistics().waitingConnections == opened; }))
                << describe(server.statistics());
            net.reset();
            client.reset();
            // The copy still holds them, on no loop at all.
            EXPECT_EQ(copy->statistics().idle, opened);
            EXPECT_EQ(server.statistics().waitingConnections, opened) << describe(server.statistics());
            copy.reset();
            EXPECT_TRUE(eventually([&] {
                const auto statistics = server.statistics();
                return statistics.openConnections == 0 && statistics.closedBetweenExchanges == opened;
            })) << describe(server.statistics());
            EXPECT_EQ(server.statistics().failed, 0u);
            EXPECT_TRUE(server.seen().reports().empty());
        }
    }
}

std::string caseName(const ::testing::TestParamInfo<KeptCase>& info)
{
    return std::string(std::get<0>(info.param).name) + nameOf(std::get<1>(info.param)) +
           (std::get<2>(info.param) ? "Tls" : "Plain");
}

INSTANTIATE_TEST_SUITE_P(EveryModeAndPath,
                         ClientKeptAgainstServer,
                         ::testing::Combine(::testing::Values(ONE_AT_A_TIME, CONCURRENT),
                                            ::testing::Values(ClientPath::blocking,
                                                              ClientPath::blockingOnLoop,
                                                              ClientPath::async),
                                            ::testing::Bool()),
                         caseName);

} // namespace
