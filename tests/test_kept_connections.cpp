// A server with kept connections, in both ways of serving, in plaintext and
// over TLS, against raw peers that keep their connection: many requests on
// one connection, the ways the server ends one (in order between exchanges,
// with a reset after a failure), its limits, stop() and drain(), and the
// counts that tell connections and exchanges apart.

#include "KeptConnectionPeer.hpp"
#include "PlatoonCreateNetworkMessage.hpp"
#include "PlatoonCreateNetworkService.hpp"
#include "ServerModes.hpp"
#include "TestCertificates.hpp"
#include "TestSupport.hpp"

#include <networking/Bytes.hpp>
#include <networking/Networking.hpp>
#include <networking/ServiceServer.hpp>
#include <networking/Tls.hpp>

#include <boost/asio/error.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testsupport;
using Message = protocol::PlatoonCreateNetworkMessage;
using Server = networking::service::Server<protocol::PlatoonCreateNetworkService>;
using Bytes = std::vector<unsigned char>;
using std::chrono::milliseconds;
namespace tls = networking::tls;

// The callback refuses this vehicle (it throws), and answers every other.
constexpr std::uint32_t REFUSED_VEHICLE = 666;

Message answerTo(const Message& request)
{
    return Message::acceptResponse(request.getVehicleId(), request.getVehicleId() * 7 + 1);
}

Bytes requestBytes(std::uint32_t vehicle)
{
    return Message::followerRequest(vehicle).data();
}

std::shared_ptr<const tls::ServerContext> serverContext(const std::string& trustedAuthorities)
{
    const auto& certificates = TestCertificates::get();
    return tls::ServerContext::create(tls::ServerOptions{certificates.server, trustedAuthorities, true});
}

struct KeptCase
{
    const char* name;
    ServerMode mode;
    bool tls;
};

void PrintTo(const KeptCase& kept, std::ostream* out)
{
    *out << kept.name;
}

std::string caseName(const ::testing::TestParamInfo<KeptCase>& info)
{
    return info.param.name;
}

const KeptCase KEPT_CASES[] = {
    {"OneAtATime", ONE_AT_A_TIME, false},
    {"Concurrent16", CONCURRENT, false},
    {"OneAtATimeTls", ONE_AT_A_TIME, true},
    {"Concurrent16Tls", CONCURRENT, true},
};

/// A server with kept connections on a loop of its own, which records its
/// reports, the Peers its callback was shown and how often it ran.
class KeptServer
{
public:
    KeptServer(const KeptCase& kept, Server::Options options, bool keepConnections = true)
        : net(std::make_unique<networking::Networking>())
    {
        options.maxConcurrentExchanges = kept.mode.maxConcurrentExchanges;
        options.keepConnections = keepConnections;
        if (kept.tls) {
            options.tls = serverContext(TestCertificates::get().authorityPem);
        }
        server = Server::create(*net, options);
        server->advertiseService(
            "127.0.0.1",
            0,
            [this](const Server::Peer& peer, const Message& request) {
                ran.fetch_add(1);
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    peers.push_back(peer);
                }
                if (request.getVehicleId() == REFUSED_VEHICLE) {
                    throw std::runtime_error("refused");
                }
                return answerTo(request);
            },
            [this](const boost::system::system_error& error) {
                std::lock_guard<std::mutex> lock(mutex);
                reported.push_back(error.what());
            });
        port = server->localEndpoint().port();
    }

    ~KeptServer()
    {
        if (server) {
            server->stop();
        }
    }

    std::vector<std::string> reports() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return reported;
    }

    std::vector<Server::Peer> peersSeen() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return peers;
    }

    Server::Statistics statistics() const { return server->statistics(); }

    /// Once no connection is open: every accepted one ended once, between
    /// exchanges, failed (each reported) or dropped; nothing waits.
    void expectCountsAddUp(std::uint64_t closedBetweenExchanges) const
    {
        EXPECT_TRUE(eventually([&] {
            const auto now = statistics();
            return now.openConnections == 0 && now.inProgress == 0 && now.failed == reports().size();
        })) << "still open: " << statistics().openConnections;
        const auto now = statistics();
        EXPECT_EQ(now.accepted, now.closedBetweenExchanges + now.failed + now.dropped);
        EXPECT_EQ(now.closedBetweenExchanges, closedBetweenExchanges);
        EXPECT_EQ(now.waitingConnections, 0u);
        EXPECT_EQ(now.failed, reports().size());
        EXPECT_EQ(now.acceptErrors, 0u);
    }

    std::unique_ptr<networking::Networking> net;
    Server::Ptr server;
    std::uint16_t port = 0;
    std::atomic<int> ran{0};

private:
    mutable std::mutex mutex;
    std::vector<std::string> reported;
    std::vector<Server::Peer> peers;
};

class KeptConnections : public ::testing::TestWithParam<KeptCase>
{
protected:
    KeptPeer connect(const KeptServer& server) { return KeptPeer(server.port, GetParam().tls ? tlsContext.get() : nullptr); }

    // One request and its whole response on `peer`.
    static void expectAnswered(KeptPeer& peer, std::uint32_t vehicle)
    {
        peer.send(requestBytes(vehicle));
        EXPECT_EQ(peer.receive(Message::WIRE_SIZE), answerTo(Message::followerRequest(vehicle)).data())
            << "vehicle " << vehicle;
    }

    static Server::Options withTimeouts(milliseconds timeout)
    {
        Server::Options options;
        options.requestTimeout = boost::posix_time::milliseconds(timeout.count());
        options.responseTimeout = boost::posix_time::milliseconds(timeout.count());
        return options;
    }

    networking::detail::SslContextHandle tlsContext = keptPeerTlsContext();
};

TEST_P(KeptConnections, OneConnectionCarriesAHundredExchangesWithTheSamePeer)
{
    KeptServer server(GetParam(), Server::Options{});
    {
        auto peer = connect(server);
        for (std::uint32_t vehicle = 1; vehicle <= 100; ++vehicle) {
            expectAnswered(peer, vehicle);
        }
        EXPECT_TRUE(eventually([&] {
            return server.statistics().waitingConnections == 1;
        }));
        const auto open = server.statistics();
        EXPECT_EQ(open.accepted, 1u);
        EXPECT_EQ(open.answered, 100u);
        EXPECT_EQ(open.openConnections, 1u);
        EXPECT_EQ(open.inProgress, 0u);
        peer.close(); // a peer's close while it waits: no report
    }
    server.expectCountsAddUp(1);
    const auto now = server.statistics();
    EXPECT_EQ(now.accepted, 1u);
    EXPECT_EQ(now.answered, 100u);
    EXPECT_EQ(server.ran.load(), 100);
    EXPECT_TRUE(server.reports().empty());

    // One handshake: every exchange sees the first one's Peer.
    const auto peers = server.peersSeen();
    ASSERT_EQ(peers.size(), 100u);
    for (const auto& peer : peers) {
        EXPECT_EQ(peer.endpoint, peers.front().endpoint);
        EXPECT_FALSE(peer.resumedSession);
        EXPECT_EQ(peer.certificate.has_value(), GetParam().tls);
        if (GetParam().tls && peer.certificate) {
            EXPECT_EQ(peer.certificate->commonName, "test client");
        }
    }
}

TEST_P(KeptConnections, TheIdleTimeoutClosesInOrderWithNoReport)
{
    auto options = Server::Options{};
    options.idleTimeout = boost::posix_time::milliseconds(200);
    KeptServer server(GetParam(), options);
    auto peer = connect(server);
    expectAnswered(peer, 1);
    const auto answered = Clock::now();
    EXPECT_EQ(peer.ending(), Ending::orderly);
    EXPECT_GE(secondsSince(answered), 0.1); // not before its idle time ran out
    server.expectCountsAddUp(1);
    EXPECT_TRUE(server.reports().empty());
}

TEST_P(KeptConnections, AConnectionClosesInOrderAfterItsLastExchange)
{
    auto options = Server::Options{};
    options.maxExchangesPerConnection = 3;
    KeptServer server(GetParam(), options);
    int connections = 0;
    for (std::uint32_t vehicle = 1; vehicle <= 10;) {
        auto peer = connect(server);
        ++connections;
        for (int exchange = 0; exchange < 3 && vehicle <= 10; ++exchange, ++vehicle) {
            expectAnswered(peer, vehicle);
        }
        if (vehicle <= 10) {
            EXPECT_EQ(peer.ending(), Ending::orderly) << "after vehicle " << vehicle - 1;
        }
    }
    EXPECT_EQ(connections, 4);
    server.expectCountsAddUp(4);
    const auto now = server.statistics();
    EXPECT_EQ(now.accepted, 4u);
    EXPECT_EQ(now.answered, 10u);
    EXPECT_EQ(server.ran.load(), 10);
    EXPECT_TRUE(server.reports().empty());
}

// Requests sent around the idle timeout: each is either answered in full or
// never run, and the peer then reads the orderly close, never a reset.
TEST_P(KeptConnections, ARequestAfterTheServerDecidedToCloseIsNeverRun)
{
    auto options = Server::Options{};
    options.idleTimeout = boost::posix_time::milliseconds(5);
    KeptServer server(GetParam(), options);
    int answered = 0;
    int closedFirst = 0;
    for (int delay = 0; delay < 20; ++delay) {
        auto peer = connect(server);
        expectAnswered(peer, 1);
        ++answered;
        // The last delays are well past the timeout, within the server's
        // short wait for the peer's close.
        std::this_thread::sleep_for(milliseconds(delay < 16 ? delay / 2 : 60));
        try {
            peer.send(requestBytes(2));
        } catch (const std::exception&) {
            ADD_FAILURE() << "the request could not be sent: the connection was reset";
            continue;
        }
        const auto response = peer.receive(Message::WIRE_SIZE);
        if (response.empty()) {
            ++closedFirst;
        } else {
            EXPECT_EQ(response, answerTo(Message::followerRequest(2)).data());
            ++answered;
        }
        EXPECT_EQ(peer.ending(), Ending::orderly) << "delay " << delay;
    }
    EXPECT_GE(closedFirst, 2);
    EXPECT_EQ(server.ran.load(), answered);
    server.expectCountsAddUp(20);
    EXPECT_EQ(server.statistics().answered, static_cast<std::uint64_t>(answered));
    EXPECT_TRUE(server.reports().empty());
}

TEST_P(KeptConnections, ARefusedRequestIsReportedOnceAndResetsTheConnection)
{
    KeptServer server(GetParam(), Server::Options{});
    auto peer = connect(server);
    expectAnswered(peer, 1);
    peer.send(requestBytes(REFUSED_VEHICLE));
    EXPECT_EQ(peer.ending(), Ending::reset);
    server.expectCountsAddUp(0);
    EXPECT_EQ(server.ran.load(), 2);
    EXPECT_EQ(server.reports().size(), 1u);
    EXPECT_EQ(server.statistics().answered, 1u);
}

// Waiting connections hold no exchange: with every one of them open and
// waiting, a new peer is answered.
TEST_P(KeptConnections, IdleConnectionsNeverKeepANewPeerWaiting)
{
    KeptServer server(GetParam(), Server::Options{});
    const std::size_t idle = GetParam().mode.maxConcurrentExchanges + 9;
    std::vector<KeptPeer> peers;
    for (std::size_t n = 0; n < idle; ++n) {
        peers.push_back(connect(server));
        expectAnswered(peers.back(), static_cast<std::uint32_t>(n + 1));
    }
    auto newcomer = connect(server);
    expectAnswered(newcomer, 500);
    EXPECT_EQ(server.statistics().openConnections, idle + 1);
    // The first ones still wait, and are answered again.
    EXPECT_EQ(peers.front().ending(milliseconds(0)), Ending::silence);
    expectAnswered(peers.front(), 501);
    peers.clear();
    newcomer.close();
    server.expectCountsAddUp(idle + 1);
    EXPECT_TRUE(server.reports().empty());
}

TEST_P(KeptConnections, PastTheIdleLimitTheLongestIdleCloseFirst)
{
    auto options = Server::Options{};
    options.maxIdleConnections = 3;
    KeptServer server(GetParam(), options);
    std::vector<KeptPeer> peers;
    for (std::uint32_t n = 0; n < 4; ++n) {
        peers.push_back(connect(server));
        expectAnswered(peers.back(), n + 1);
    }
    EXPECT_EQ(peers[0].ending(), Ending::orderly);
    EXPECT_EQ(peers[1].ending(milliseconds(100)), Ending::silence);
    peers.push_back(connect(server));
    expectAnswered(peers.back(), 5);
    EXPECT_EQ(peers[1].ending(), Ending::orderly);
    EXPECT_TRUE(eventually([&] {
        return server.statistics().waitingConnections == 3;
    }));
    for (std::size_t n = 2; n < peers.size(); ++n) {
        EXPECT_EQ(peers[n].ending(milliseconds(0)), Ending::silence) << "peer " << n;
        expectAnswered(peers[n], static_cast<std::uint32_t>(10 + n));
    }
    peers.clear();
    server.expectCountsAddUp(5);
    EXPECT_TRUE(server.reports().empty());
}

// Bytes nobody asked for on a waiting connection are its next request: they
// fail as a request would, reported once, and the server serves on.
struct UnaskedBytes
{
    const char* name;
    void (*send)(KeptPeer&);
    const char* reportSays; // a part of the report's text
    Ending ending;
};

const UnaskedBytes UNASKED_BYTES[] = {
    // Plaintext: a request the callback refuses. Over TLS: no record.
    {"Garbage",
     [](KeptPeer& peer) {
         if (peer.tls()) {
             peer.sendRaw(Bytes(32, 0xEE));
         } else {
             peer.send(requestBytes(REFUSED_VEHICLE));
         }
     },
     "",
     Ending::reset},
    {"HalfARequestThenSilence",
     [](KeptPeer& peer) {
         const auto request = requestBytes(2);
         peer.send(Bytes(request.begin(), request.begin() + 4));
     },
     "timed out",
     Ending::reset},
    {"HalfARequestThenTheClose",
     [](KeptPeer& peer) {
         const auto request = requestBytes(2);
         peer.send(Bytes(request.begin(), request.begin() + 4));
         peer.close();
     },
     "",
     Ending::orderly},
};

TEST_P(KeptConnections, UnaskedBytesOnAWaitingConnectionFailAsARequestWould)
{
    for (const auto& unasked : UNASKED_BYTES) {
        SCOPED_TRACE(unasked.name);
        KeptServer server(GetParam(), withTimeouts(milliseconds(300)));
        auto peer = connect(server);
        expectAnswered(peer, 1);
        unasked.send(peer);
        if (unasked.ending != Ending::orderly) {
            EXPECT_EQ(peer.ending(), unasked.ending);
        }
        EXPECT_TRUE(eventually([&] {
            return server.reports().size() == 1;
        }));
        EXPECT_NE(server.reports().front().find(unasked.reportSays), std::string::npos)
            << server.reports().front();
        auto next = connect(server);
        expectAnswered(next, 3);
        next.close();
        server.expectCountsAddUp(1);
        EXPECT_EQ(server.reports().size(), 1u);
    }
}

// stop() or drain() with waiting connections and an exchange in progress (a
// request half sent): the waiting ones close at once, the exchange completes
// and its connection takes no other request.
TEST_P(KeptConnections, StopAndDrainCloseWaitingConnectionsAndLetTheExchangeFinish)
{
    for (const bool drain : {false, true}) {
        SCOPED_TRACE(drain ? "drain" : "stop");
        KeptServer server(GetParam(), Server::Options{});
        std::vector<KeptPeer> waiting;
        for (std::uint32_t n = 0; n < 3; ++n) {
            waiting.push_back(connect(server));
            expectAnswered(waiting.back(), n + 1);
        }
        auto busy = connect(server);
        expectAnswered(busy, 10);
        // The response comes before its exchange has ended: all wait first.
        ASSERT_TRUE(eventually([&] {
            return server.statistics().waitingConnections == 4;
        }));
        const auto request = requestBytes(11);
        busy.send(Bytes(request.begin(), request.begin() + 4));
        ASSERT_TRUE(eventually([&] {
            const auto now = server.statistics();
            return now.inProgress == 1 && now.waitingConnections == 3;
        }));

        std::future<bool> drained;
        if (drain) {
            drained = std::async(std::launch::async, [&] {
                return server.server->drain(boost::posix_time::seconds(20));
            });
        } else {
            server.server->stop();
        }
        for (auto& peer : waiting) {
            EXPECT_EQ(peer.ending(), Ending::orderly);
        }
        if (drain) {
            EXPECT_EQ(drained.wait_for(milliseconds(100)), std::future_status::timeout);
        }
        busy.send(Bytes(request.begin() + 4, request.end()));
        EXPECT_EQ(busy.receive(Message::WIRE_SIZE), answerTo(Message::followerRequest(11)).data());
        EXPECT_EQ(busy.ending(), Ending::orderly);
        if (drain) {
            EXPECT_TRUE(drained.get());
        }
        server.expectCountsAddUp(4);
        EXPECT_EQ(server.statistics().answered, 5u);
        EXPECT_TRUE(server.reports().empty());
    }
}

TEST_P(KeptConnections, TheNetworkingGoesWithConnectionsWaiting)
{
    KeptServer server(GetParam(), Server::Options{});
    std::vector<KeptPeer> peers;
    for (std::uint32_t n = 0; n < 3; ++n) {
        peers.push_back(connect(server));
        expectAnswered(peers.back(), n + 1);
    }
    ASSERT_TRUE(eventually([&] {
        return server.statistics().waitingConnections == 3;
    }));
    std::weak_ptr<Server> alive = server.server;
    server.server.reset();
    EXPECT_FALSE(alive.expired()); // its waiting connections keep it
    server.net.reset();
    EXPECT_TRUE(alive.expired());
    for (auto& peer : peers) {
        EXPECT_NE(peer.ending(), Ending::silence);
    }
}

// Messages framed by their head: each request on a kept connection is read
// as a fresh connection's is, head and then the rest, under the size limit.
struct EchoBytes
{
    using RequestMessage = networking::message::Bytes;
    using ResponseMessage = networking::message::Bytes;
};

TEST_P(KeptConnections, EachRequestIsFramedByItsHeadUnderTheLimit)
{
    using BytesServer = networking::service::Server<EchoBytes>;
    using Framed = networking::message::Bytes;
    networking::Networking net;
    BytesServer::Options options;
    options.maxConcurrentExchanges = GetParam().mode.maxConcurrentExchanges;
    options.keepConnections = true;
    options.maxRequestSize = 100000;
    if (GetParam().tls) {
        options.tls = serverContext(TestCertificates::get().authorityPem);
    }
    auto server = BytesServer::create(net, options);
    std::mutex mutex;
    std::vector<boost::system::error_code> reported;
    server->advertiseService(
        "127.0.0.1",
        0,
        [](const boost::asio::ip::tcp::endpoint&, const Framed& request) { return request; },
        [&](const boost::system::system_error& error) {
            std::lock_guard<std::mutex> lock(mutex);
            reported.push_back(error.code());
        });
    KeptPeer peer(server->localEndpoint().port(), GetParam().tls ? tlsContext.get() : nullptr);
    for (const std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{70000}, std::size_t{3}}) {
        const auto request = Framed::of(std::string(size, static_cast<char>('a' + size % 26))).data();
        peer.send(request);
        EXPECT_EQ(peer.receive(request.size()), request) << size << " bytes";
    }
    // A head that announces more than the limit: refused unread, with a reset.
    const auto tooLong = Framed::of(std::string(100000, 'x')).data();
    peer.send(Bytes(tooLong.begin(), tooLong.begin() + 16));
    EXPECT_EQ(peer.ending(), Ending::reset);
    // An exchange is counted just before its report.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return server->statistics().openConnections == 0 && reported.size() == 1;
    }));
    const auto now = server->statistics();
    EXPECT_EQ(now.accepted, 1u);
    EXPECT_EQ(now.answered, 4u);
    EXPECT_EQ(now.failed, 1u);
    EXPECT_EQ(now.accepted, now.closedBetweenExchanges + now.failed + now.dropped);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported.front(), boost::asio::error::message_size);
}

// With every slot held by an exchange in progress no accept is pending: the
// exchanges and the waiting connections are all that hold the server when
// its Networking goes, in whatever order the loop lets go of them.
TEST(KeptConnectionLifetime, TheNetworkingGoesWithEverySlotTakenAndConnectionsWaiting)
{
    const ServerMode overlappingTwo{"Concurrent2", 2};
    for (const auto& kept : {KeptCase{"Concurrent2", overlappingTwo, false},
                             KeptCase{"Concurrent2Tls", overlappingTwo, true}}) {
        SCOPED_TRACE(kept.name);
        // Both slots taken by new connections, or one by a kept one's next request.
        for (std::uint32_t keptInExchange = 0; keptInExchange < 2; ++keptInExchange) {
            KeptServer server(kept, Server::Options{});
            const auto tlsContext = keptPeerTlsContext();
            std::vector<KeptPeer> peers;
            for (std::uint32_t n = 0; n < 4; ++n) {
                peers.emplace_back(server.port, kept.tls ? tlsContext.get() : nullptr);
                const auto request = requestBytes(n + 1);
                if (n < 2 + keptInExchange) {
                    peers.back().send(request);
                    ASSERT_EQ(peers.back().receive(Message::WIRE_SIZE).size(), Message::WIRE_SIZE);
                }
            }
            // The last ones take the two slots with requests half sent.
            for (std::size_t n = 4 - 2; n < 4; ++n) {
                const auto request = requestBytes(static_cast<std::uint32_t>(10 + n));
                peers[n].send(Bytes(request.begin(), request.begin() + 4));
            }
            ASSERT_TRUE(eventually([&] {
                return server.statistics().inProgress == 2;
            }));
            std::weak_ptr<Server> alive = server.server;
            server.server.reset();
            server.net.reset();
            EXPECT_TRUE(alive.expired());
            for (auto& peer : peers) {
                EXPECT_NE(peer.ending(), Ending::silence);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, KeptConnections, ::testing::ValuesIn(KEPT_CASES), caseName);

// Without kept connections the new counts follow the old: every connection
// is one exchange.
TEST_P(KeptConnections, WithoutThemEachConnectionIsOneExchange)
{
    KeptServer server(GetParam(), Server::Options{}, false);
    for (std::uint32_t vehicle = 1; vehicle <= 5; ++vehicle) {
        auto peer = connect(server);
        expectAnswered(peer, vehicle);
        EXPECT_EQ(peer.ending(), Ending::orderly);
    }
    server.expectCountsAddUp(5);
    const auto now = server.statistics();
    EXPECT_EQ(now.accepted, 5u);
    EXPECT_EQ(now.answered, now.closedBetweenExchanges);
    EXPECT_EQ(now.accepted, now.answered + now.failed + now.dropped);
}

// Slots count exchanges: with every one of them taken by an exchange in
// progress, a kept connection whose next request comes waits for one, as a
// connection in the backlog does, and is answered once one is free.
TEST(KeptConnectionSlots, ANextRequestWaitsForAFreeSlot)
{
    const ServerMode overlappingTwo{"Concurrent2", 2};
    for (const auto& kept : {KeptCase{"OneAtATime", ONE_AT_A_TIME, false},
                             KeptCase{"Concurrent2", overlappingTwo, false},
                             KeptCase{"OneAtATimeTls", ONE_AT_A_TIME, true},
                             KeptCase{"Concurrent2Tls", overlappingTwo, true}}) {
        SCOPED_TRACE(kept.name);
        KeptServer server(kept, Server::Options{});
        const auto tlsContext = keptPeerTlsContext();
        const auto slots = kept.mode.maxConcurrentExchanges;
        std::vector<KeptPeer> peers;
        for (std::uint32_t n = 0; n <= slots; ++n) {
            peers.emplace_back(server.port, kept.tls ? tlsContext.get() : nullptr);
            peers.back().send(requestBytes(n + 1));
            ASSERT_EQ(peers.back().receive(Message::WIRE_SIZE).size(), Message::WIRE_SIZE);
        }
        ASSERT_TRUE(eventually([&] {
            return server.statistics().waitingConnections == slots + 1;
        }));
        // Every slot held by a request half sent.
        for (std::size_t n = 0; n < slots; ++n) {
            const auto request = requestBytes(static_cast<std::uint32_t>(100 + n));
            peers[n].send(Bytes(request.begin(), request.begin() + 4));
        }
        ASSERT_TRUE(eventually([&] {
            return server.statistics().inProgress == slots;
        }));
        auto& last = peers[slots];
        last.send(requestBytes(200));
        EXPECT_EQ(last.ending(milliseconds(300)), Ending::silence); // no slot: not answered
        EXPECT_EQ(server.statistics().inProgress, slots);
        EXPECT_EQ(server.ran.load(), static_cast<int>(slots + 1));

        const auto request = requestBytes(100);
        peers[0].send(Bytes(request.begin() + 4, request.end()));
        EXPECT_EQ(peers[0].receive(Message::WIRE_SIZE), answerTo(Message::followerRequest(100)).data());
        EXPECT_EQ(last.receive(Message::WIRE_SIZE), answerTo(Message::followerRequest(200)).data());
        for (std::size_t n = 1; n < slots; ++n) {
            const auto rest = requestBytes(static_cast<std::uint32_t>(100 + n));
            peers[n].send(Bytes(rest.begin() + 4, rest.end()));
            EXPECT_EQ(peers[n].receive(Message::WIRE_SIZE).size(), Message::WIRE_SIZE);
        }
        peers.clear();
        server.expectCountsAddUp(slots + 1);
        EXPECT_EQ(server.statistics().answered, 2 * (slots + 1));
        EXPECT_TRUE(server.reports().empty());
    }
}

// A new context serves new connections; a kept one keeps its own.
TEST(KeptTlsConnections, AKeptConnectionKeepsItsContextAfterUpdateTls)
{
    for (const auto& mode : {ONE_AT_A_TIME, CONCURRENT}) {
        SCOPED_TRACE(mode.name);
        KeptServer server(KeptCase{mode.name, mode, true}, Server::Options{});
        const auto tlsContext = keptPeerTlsContext();
        KeptPeer peer(server.port, tlsContext.get());
        peer.send(requestBytes(1));
        EXPECT_EQ(peer.receive(Message::WIRE_SIZE).size(), Message::WIRE_SIZE);

        // The new context trusts no authority of the test client's.
        server.server->updateTls(serverContext(TestCertificates::get().otherAuthorityPem));
        EXPECT_THROW(
            {
                KeptPeer refused(server.port, tlsContext.get());
                refused.send(requestBytes(2));
                if (refused.receive(Message::WIRE_SIZE).size() != Message::WIRE_SIZE) {
                    throw std::runtime_error("not answered");
                }
            },
            std::exception);

        peer.send(requestBytes(3));
        EXPECT_EQ(peer.receive(Message::WIRE_SIZE), answerTo(Message::followerRequest(3)).data());
        peer.close();
        EXPECT_TRUE(eventually([&] {
            return server.statistics().openConnections == 0;
        }));
        const auto now = server.statistics();
        EXPECT_EQ(now.answered, 2u);
        EXPECT_EQ(now.accepted, now.closedBetweenExchanges + now.failed + now.dropped);
    }
}

// The options a server cannot keep connections with.
struct RefusedOptions
{
    const char* name;
    void (*set)(Server::Options&);
};

const RefusedOptions REFUSED_OPTIONS[] = {
    {"IdleTimeoutZero", [](Server::Options& options) { options.idleTimeout = boost::posix_time::seconds(0); }},
    {"IdleTimeoutNegative", [](Server::Options& options) { options.idleTimeout = boost::posix_time::seconds(-1); }},
    {"IdleTimeoutInfinite", [](Server::Options& options) { options.idleTimeout = boost::posix_time::pos_infin; }},
    {"IdleTimeoutNotADateTime",
     [](Server::Options& options) { options.idleTimeout = boost::posix_time::not_a_date_time; }},
    {"NoIdleConnections", [](Server::Options& options) { options.maxIdleConnections = 0; }},
};

TEST(KeptConnectionOptions, CreateRefusesWhatCannotBeKept)
{
    networking::Networking net;
    for (const auto& refused : REFUSED_OPTIONS) {
        SCOPED_TRACE(refused.name);
        Server::Options options;
        options.keepConnections = true;
        refused.set(options);
        EXPECT_THROW(Server::create(net, options), std::invalid_argument);
    }
}

} // namespace
