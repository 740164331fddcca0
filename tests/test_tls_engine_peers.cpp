// The caller-thread TLS engine against peers that do not speak TLS, stop
// speaking it, or vanish: the same code as Asio's ssl::stream for each, a
// stalled peer left to the caller's wait, and no SIGPIPE.
#include "ClientHelloBytes.hpp"
#include "SslReason.hpp"
#include "TestCertificates.hpp"
#include "TlsTestPeers.hpp"

#include <boost/asio/ssl/error.hpp>

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <csignal>
#include <functional>
#include <ostream>
#include <string>

namespace {

using namespace testsupport;

const TestCertificates& certificates()
{
    return TestCertificates::get();
}

// The request is 8 bytes and the response 9. Their sizes are passed to the exchanges as the number
// of bytes to expect, so the differing lengths and contents show up a mix-up of the two.
const Bytes request{'p', 'i', 'n', 'g', 0, 1, 2, 3};
const Bytes response{'p', 'o', 'n', 'g', 9, 8, 7, 6, 5};

std::shared_ptr<const tls::ServerContext> serverContext()
{
    return tls::ServerContext::create(tls::ServerOptions{certificates().server, certificates().authorityPem, true});
}

std::shared_ptr<const tls::ClientContext> clientContext()
{
    return tls::ClientContext::create(tls::ClientOptions{certificates().authorityPem, certificates().client, ""});
}

using Script = std::function<void(Fd&)>;

/// A raw peer on its own thread that runs `script` on its one connection and
/// keeps what is left of the connection until it is destroyed.
class RawPeer
{
public:
    // The listener exists before the thread starts, so port() can be used as soon as this returns,
    // even if the peer has not accepted yet.
    static std::unique_ptr<RawPeer> server(Script script)
    {
        auto peer = std::unique_ptr<RawPeer>(new RawPeer);
        peer->listener = std::make_unique<RawListener>();
        // The thread holds a plain pointer to the peer. That stays valid when the unique_ptr is
        // moved, and the destructor joins the thread before any member goes away.
        peer->thread = std::thread([raw = peer.get(), script] {
            // The accept is bounded, so a TLS side that never connects cannot leave the destructor
            // waiting in join() for ever; the script is then skipped.
            raw->connection = raw->listener->accept(exchangeLimit());
            if (raw->connection.valid()) {
                script(raw->connection);
            }
        });
        return peer;
    }

    // A client peer has no listener, so port() must not be called on it.
    static std::unique_ptr<RawPeer> client(uint16_t port, Script script)
    {
        auto peer = std::unique_ptr<RawPeer>(new RawPeer);
        peer->thread = std::thread([raw = peer.get(), port, script] {
            raw->connection = rawConnect(port);
            script(raw->connection);
        });
        return peer;
    }

    // Waits for the script to end before the members are destroyed. A script that returns without
    // closing therefore leaves its connection open until here, which the stalled peers rely on.
    ~RawPeer() { thread.join(); }
    uint16_t port() const { return listener->port(); }

private:
    RawPeer() = default;
    std::unique_ptr<RawListener> listener;
    Fd connection;
    std::thread thread;
};

// Takes all that the TLS side sent first (its hello), so that a close that
// follows is an orderly one and not a reset for unread data.
void readSome(Fd& connection)
{
    receiveUpTo(connection.get(), 1);
    // The hello may arrive in pieces. The pause lets the rest of it come in, because the loop
    // below does not wait: it stops as soon as the queue is empty or the stream has ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    unsigned char rest[4096];
    while (::recv(connection.get(), rest, sizeof rest, MSG_DONTWAIT) > 0) {
    }
}

Bytes text(const std::string& characters)
{
    return Bytes(characters.begin(), characters.end());
}

// One script with the single stage and code that both the engine and Asio must report for it.
struct RawPeerCase
{
    const char* name;
    Script script;
    std::string stage;
    boost::system::error_code code;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const RawPeerCase& scenario, std::ostream* out)
{
    *out << scenario.name;
}

void expectOutcome(const TlsOutcome& outcome, const RawPeerCase& expected, const char* side)
{
    SCOPED_TRACE(side);
    EXPECT_EQ(outcome.stage, expected.stage) << outcome;
    EXPECT_EQ(outcome.code, expected.code) << outcome;
}

class RawServer : public testing::TestWithParam<RawPeerCase>
{};

// A RawPeer takes one connection only, so the engine and Asio each get a new peer running the same
// script. In the first block the connection is declared after the peer and so closes before the
// peer is joined.
TEST_P(RawServer, FailsTheEngineClientAsItFailsAsio)
{
    {
        auto peer = RawPeer::server(GetParam().script);
        Fd connection;
        expectOutcome(engineClientExchange(*clientContext(), peer->port(), "localhost", request, response.size(), connection),
                      GetParam(), "engine client");
    }
    auto peer = RawPeer::server(GetParam().script);
    AsioTlsClient client(clientContext(), peer->port(), "localhost", request, response.size());
    expectOutcome(client.outcome(), GetParam(), "Asio client");
}

INSTANTIATE_TEST_SUITE_P(
    Peers, RawServer,
    testing::Values(
        RawPeerCase{"AnswersInPlaintext",
                    [](Fd& c) {
                        readSome(c);
                        // The TLS side reads these bytes as a record header: 'p' is the type and
                        // 'o', 'n' the version, 0x6f6e, whose major byte is not 3.
                        sendAll(c.get(), response);
                    },
                    "handshake", sslReason(SSL_R_WRONG_VERSION_NUMBER)},
        RawPeerCase{"SendsARecordOfGarbage",
                    [](Fd& c) {
                        readSome(c);
                        // The header is well formed: handshake type 0x16, version 0x0303, length
                        // 4, and all 4 bytes follow. The failure thus comes from the content, as
                        // 0xde is no message type that may answer a hello.
                        sendAll(c.get(), Bytes{0x16, 0x03, 0x03, 0x00, 0x04, 0xde, 0xad, 0xbe, 0xef});
                    },
                    "handshake", sslReason(SSL_R_UNEXPECTED_MESSAGE)},
        RawPeerCase{"ClosesAfterTheHello", [](Fd& c) {
                        readSome(c);
                        // The stream ends without a close_notify alert, so it counts as truncated
                        // and not as a clean end.
                        c.reset();
                    },
                    "handshake", boost::asio::ssl::error::stream_truncated},
        RawPeerCase{"ClosesInTheMiddleOfARecord", [](Fd& c) {
                        readSome(c);
                        // The header announces 0x0040, or 64, bytes and one follows, so the end of
                        // the stream comes with 63 still due.
                        sendAll(c.get(), Bytes{0x16, 0x03, 0x03, 0x00, 0x40, 0x02});
                        c.reset();
                    },
                    "handshake", boost::asio::ssl::error::stream_truncated},
        RawPeerCase{"ResetsAfterTheHello", [](Fd& c) {
                        readSome(c);
                        resetConnection(c);
                    },
                    "handshake", boost::asio::error::connection_reset}),
    [](const auto& info) { return std::string(info.param.name); });

class RawClient : public testing::TestWithParam<RawPeerCase>
{};

// Here the TLS server comes first because the peer needs its port. The peer is still alive while
// outcome() is read, so its connection is closed early only if the script does it.
TEST_P(RawClient, FailsTheEngineServerAsItFailsAsio)
{
    {
        EngineTlsServer server(serverContext(), request.size(), response);
        auto peer = RawPeer::client(server.port(), GetParam().script);
        expectOutcome(server.outcome(), GetParam(), "engine server");
    }
    AsioTlsServer server(serverContext(), request.size(), response);
    auto peer = RawPeer::client(server.port(), GetParam().script);
    expectOutcome(server.outcome(), GetParam(), "Asio server");
}

// The client speaks first in TLS, so these scripts send or close at once without readSome(). Plain
// HTTP has a reason code of its own: OpenSSL recognises the method at the start, where other
// plaintext is just a wrong version.
INSTANTIATE_TEST_SUITE_P(
    Peers, RawClient,
    testing::Values(
        RawPeerCase{"SendsAPlaintextRequest", [](Fd& c) { sendAll(c.get(), request); }, "handshake",
                    sslReason(SSL_R_WRONG_VERSION_NUMBER)},
        RawPeerCase{"SendsHttp", [](Fd& c) { sendAll(c.get(), text("GET / HTTP/1.1\r\nHost: x\r\n\r\n")); },
                    "handshake", sslReason(SSL_R_HTTP_REQUEST)},
        RawPeerCase{"SendsARecordOfGarbage",
                    [](Fd& c) { sendAll(c.get(), Bytes{0x16, 0x03, 0x01, 0x00, 0x04, 0xde, 0xad, 0xbe, 0xef}); },
                    "handshake", sslReason(SSL_R_UNEXPECTED_MESSAGE)},
        RawPeerCase{"ClosesWithoutAWord", [](Fd& c) { c.reset(); }, "handshake",
                    boost::asio::ssl::error::stream_truncated},
        RawPeerCase{"ResetsWithoutAWord", [](Fd& c) { resetConnection(c); }, "handshake",
                    boost::asio::error::connection_reset}),
    [](const auto& info) { return std::string(info.param.name); });

// A peer that goes quiet is the caller's wait to end: its exception comes
// through as it was thrown, in about the time the wait allows.
TEST(StalledPeer, EndsWithTheCallersWait)
{
    const Script silent = [](Fd& c) { readSome(c); };
    // Leaves the engine inside a record: 64 bytes are announced and none follow, while the silent
    // script sends nothing at all.
    const Script headerOnly = [](Fd& c) {
        readSome(c);
        sendAll(c.get(), Bytes{0x16, 0x03, 0x03, 0x00, 0x40});
    };
    for (const auto& script : {silent, headerOnly}) {
        auto peer = RawPeer::server(script);
        Fd connection;
        const auto start = Clock::now();
        const auto outcome = engineClientExchange(*clientContext(), peer->port(), "localhost", request, response.size(),
                                                  connection, std::chrono::milliseconds(300));
        const double took = secondsSince(start);
        EXPECT_EQ(outcome.stage, "handshake") << outcome;
        EXPECT_EQ(outcome.code, boost::asio::error::timed_out) << outcome;
        // The text identifies the exception of the wait itself; the code alone could also stem
        // from a socket that timed out.
        EXPECT_NE(outcome.what.find("test readiness wait"), std::string::npos) << outcome;
        // The lower bound leaves 10 ms below the 300 ms wait for clock rounding; the upper one is
        // wide, for slow machines.
        EXPECT_GE(took, 0.29);
        EXPECT_LT(took, 5.0);
    }
}

// The signal's disposition belongs to the whole process. If it were ignored on entry, a raised
// SIGPIPE would go unnoticed and the test would prove nothing, so the default is set and the
// former handler put back afterwards.
class DefaultSigpipe
{
public:
    DefaultSigpipe() : previous(std::signal(SIGPIPE, SIG_DFL)) {}
    ~DefaultSigpipe() { std::signal(SIGPIPE, previous); }

private:
    void (*previous)(int);
};

// The peer sends its hello and resets. Once the connection's error has been
// collected, the engine still reads the hello, and its answer meets EPIPE:
// where write() would raise SIGPIPE, which by default ends the process.
TEST(VanishedPeer, MidHandshakeRaisesNoSigpipe)
{
    const DefaultSigpipe sigpipe;
    const auto hello = clientHelloBytes("");
    ASSERT_GT(hello.size(), 5u);
    RawListener listener;
    // One thread can do both ends, since the kernel completes the connection from the listen queue
    // before accept() is called.
    Fd peer = rawConnect(listener.port());
    Fd connection = listener.accept();
    ASSERT_TRUE(connection.valid());
    sendAll(peer.get(), hello);
    resetConnection(peer);
    // Waits until the reset has arrived. poll() reports POLLERR and POLLHUP without being asked
    // for them, and its zero timeout leaves the waiting to eventually().
    ASSERT_TRUE(eventually([&] {
        pollfd entry{connection.get(), POLLIN, 0};
        return ::poll(&entry, 1, 0) == 1 && (entry.revents & (POLLERR | POLLHUP)) != 0;
    }));
    int pending = 0;
    socklen_t length = sizeof pending;
    // Reading SO_ERROR also clears it. Left pending, ECONNRESET would be returned by the engine's
    // first read, and the handshake would end before it wrote anything.
    ASSERT_EQ(::getsockopt(connection.get(), SOL_SOCKET, SO_ERROR, &pending, &length), 0);
    EXPECT_EQ(pending, ECONNRESET);

    makeNonBlocking(connection.get());
    auto engine = networking::detail::CallerThreadTls::server(*serverContext(), connection.get(),
                                                              waitAtMost(exchangeLimit()));
    try {
        engine.handshake();
        FAIL() << "handshake with a vanished peer succeeded";
    } catch (const boost::system::system_error& error) {
        // Reaching this check is itself part of the proof, as a raised SIGPIPE would have ended
        // the process inside handshake().
        EXPECT_EQ(error.code(), boost::asio::error::broken_pipe) << error.what();
    }
}

} // namespace
