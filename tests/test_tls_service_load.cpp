// TLS under load and against peers that vanish: hundreds of calls at once,
// good and bad mixed, each with its own answer or error; and peers that go
// away in the middle of a handshake or a response while SIGPIPE keeps its
// default action, which would end the process on a write without MSG_NOSIGNAL.
#include "SslReason.hpp"
#include "TlsServiceSupport.hpp"
#include "TlsTestPeers.hpp"

#include <networking/detail/tls/CallerThreadTls.hpp>

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testsupport;
using networking::detail::CallerThreadTls;

/// Each caller's kind: a good certificate, none, or one the server does not trust.
struct CallerKind
{
    std::shared_ptr<const tls::ClientContext> context;
    boost::system::error_code expected; // none: answered
};

TEST(TlsLoad, HundredsOfCallsAtOnceEachGetTheirOwnAnswerOrError)
{
    const std::vector<CallerKind> kinds{
        {goodClientContext(), {}},
        {tls::ClientContext::create(clientUsing(std::nullopt)),
         sslReason(SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED)},
        {tls::ClientContext::create(clientUsing(certificates().otherAuthority)),
         sslReason(SSL_R_TLSV1_ALERT_UNKNOWN_CA)},
    };
    ServerMode wide{"Concurrent64", 64};
    TestServer server(
        wide, tls::ServerContext::create(serverUsing(certificates().server)), boost::posix_time::seconds(20));

    constexpr int threads = 24;
    constexpr int callsPerThread = 12;
    std::atomic<int> wrong{0};
    std::atomic<int> answered{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) {
        callers.emplace_back([&, t] {
            // Each way of calling in turn.
            const ClientPath paths[] = {ClientPath::blocking, ClientPath::blockingOnLoop, ClientPath::async};
            const auto path = paths[(t / 3) % 3];
            std::vector<std::unique_ptr<TestClient>> clients;
            for (const auto& kind : kinds) {
                clients.push_back(std::make_unique<TestClient>(kind.context));
            }
            for (int i = 0; i < callsPerThread; ++i) {
                const auto which = static_cast<std::size_t>((t + i) % 3);
                const auto vehicle = static_cast<uint32_t>(t * 1000 + i);
                const auto outcome =
                    clients[which]->call(path, server.port(), vehicle, boost::posix_time::seconds(60));
                const bool right = outcome.code == kinds[which].expected &&
                                   (outcome.code || (outcome.response &&
                                                     outcome.response->getPlatoonId() == vehicle * 7 + 1 &&
                                                     outcome.response->getVehicleId() == vehicle));
                if (!right) {
                    ++wrong;
                    ADD_FAILURE() << "call " << vehicle << " kind " << which << ": " << outcome;
                }
                if (!outcome.code) {
                    ++answered;
                }
            }
        });
    }
    for (auto& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(answered.load(), threads * callsPerThread / 3);
    // One report per refused caller, no more.
    const std::size_t refused = threads * callsPerThread - answered.load();
    EXPECT_TRUE(eventually(
        [&] {
            return server.seen().reports().size() >= refused;
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(server.seen().reports().size(), refused);
}

enum class Vanish
{
    withReset,
    orderly, // the peer's next write meets a closed socket, the one after that a broken pipe
};

/// A readiness wait that, at its `n`-th call, closes the connection and gives
/// up: the peer vanishes at that point of its exchange.
CallerThreadTls::WaitReady vanishAtWait(int n, std::shared_ptr<Fd> connection, Vanish how)
{
    auto calls = std::make_shared<int>(0);
    auto wait = waitAtMost(std::chrono::seconds(10));
    return [n, connection, calls, wait, how](int fd, short events) {
        if (++*calls == n) {
            if (how == Vanish::withReset) {
                resetConnection(*connection);
            } else {
                connection->reset();
            }
            throw boost::system::system_error(boost::asio::error::connection_aborted, "vanished");
        }
        wait(fd, events);
    };
}

class VanishingPeer : public testing::TestWithParam<ServerMode>
{
protected:
    void SetUp() override { previous = std::signal(SIGPIPE, SIG_DFL); }
    void TearDown() override { std::signal(SIGPIPE, previous); }

private:
    void (*previous)(int) = SIG_DFL;
};

// A client that goes after its hello, or after its request without reading
// the response (the server then writes its response and close_notify into a
// closed connection).
TEST_P(VanishingPeer, ServerLivesAndServesTheNext)
{
    TestServer server(GetParam(), tls::ServerContext::create(serverUsing(certificates().server)));
    const auto context = goodClientContext();
    const auto request = Message::followerRequest(5).data();
    for (int round = 0; round < 3; ++round) {
        {
            auto connection = std::make_shared<Fd>(rawConnect(server.port()));
            makeNonBlocking(connection->get());
            auto engine = CallerThreadTls::client(
                *context, connection->get(), "127.0.0.1", vanishAtWait(1, connection, Vanish::withReset));
            // Gone at its first wait for the server; on a loaded machine the
            // server's flight may already be there, and it goes just after.
            try {
                engine.handshake();
            } catch (const boost::system::system_error&) {
            }
            resetConnection(*connection);
        }
        {
            Fd connection = rawConnect(server.port());
            makeNonBlocking(connection.get());
            auto engine = CallerThreadTls::client(
                *context, connection.get(), "127.0.0.1", waitAtMost(std::chrono::seconds(10)));
            engine.handshake();
            engine.writeAll(request.data(), request.size());
            connection.reset(); // orderly: whatever the server writes next meets a closed socket
        }
    }
    TestClient next(context);
    const auto outcome = next.call(ClientPath::blocking, server.port(), 9, boost::posix_time::seconds(10));
    ASSERT_TRUE(outcome.response) << outcome;
    EXPECT_EQ(outcome.response->getPlatoonId(), 9u * 7 + 1);
}

INSTANTIATE_TEST_SUITE_P(BothModes, VanishingPeer, testing::Values(ONE_AT_A_TIME, CONCURRENT), modeName);

/// A TLS server of one connection that goes, without a reset, after its
/// first flight, or after the handshake, before the client has written its
/// request.
class VanishingServer
{
public:
    explicit VanishingServer(int vanishAt)
        : thread([this, vanishAt] {
              serve(vanishAt);
          })
    {}
    ~VanishingServer() { thread.join(); }
    uint16_t port() const { return listener.port(); }

private:
    void serve(int vanishAt)
    {
        auto connection = std::make_shared<Fd>(listener.accept(std::chrono::seconds(10)));
        if (!connection->valid()) {
            return;
        }
        makeNonBlocking(connection->get());
        const auto context = tls::ServerContext::create(serverUsing(certificates().server));
        auto engine = CallerThreadTls::server(
            *context, connection->get(), vanishAtWait(vanishAt, connection, Vanish::orderly));
        try {
            engine.handshake();
            connection->reset();
        } catch (const boost::system::system_error&) {
        }
    }

    RawListener listener;
    std::thread thread;
};

TEST_F(VanishingPeer, ClientFailsAndLives)
{
    TestClient client(goodClientContext());
    for (const auto path : {ClientPath::blocking, ClientPath::blockingOnLoop, ClientPath::async}) {
        // 2: after the client's hello has come and the server's flight has gone.
        for (const int vanishAt : {2, 100}) {
            VanishingServer server(vanishAt);
            const auto outcome = client.call(path, server.port(), 3);
            EXPECT_TRUE(outcome.code) << outcome;
            EXPECT_FALSE(outcome.response);
        }
    }
    TestServer good(ONE_AT_A_TIME,
                    tls::ServerContext::create(tls::ServerOptions{certificates().server, "", false}));
    EXPECT_TRUE(client.call(ClientPath::blocking, good.port(), 4).response);
}

} // namespace
