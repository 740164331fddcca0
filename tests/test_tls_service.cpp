// TLS between the library's Server and Client: one table of handshake
// outcomes, each against both ways of serving and every way of calling,
// checking the caller's code and text, the time it took, the server's one
// report, and that the next good call is answered; and which name a client
// checks the server's certificate against.
#include "SslReason.hpp"
#include "TlsServiceSupport.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using namespace testsupport;
using Bytes = std::vector<unsigned char>;

/// Who stands on one side: the library over TLS or in plaintext (as a
/// server, one that answers the first bytes of a TLS hello with bytes that
/// are no TLS record, or one that echoes them as the example's service
/// does), or a raw peer that sends bytes that are not TLS, nothing, or a
/// record header and then nothing or a close.
enum class Side
{
    tls,
    plaintext,
    echoingPlaintext,
    garbage,
    silent,
    stalledRecord,
    closedInRecord,
};

bool isOurs(Side side)
{
    return side == Side::tls || side == Side::plaintext || side == Side::echoingPlaintext;
}

/// A failure's code and a part of its text; no code: answered.
struct Expected
{
    boost::system::error_code code;
    std::string whatPart;
};

// A default error_code is zero and so tests false, and an empty whatPart is found in every text.
// Rows with a raw client carry this as a filler, since no call of theirs is compared with it.
const Expected answered{};

struct Case
{
    const char* name;
    Side server;
    // A function rather than ready options, so that certificates() is asked only when a case runs
    // and not while the table is built. It is empty when the server is not TLS, and calling an
    // empty std::function throws, so look at `server` first.
    std::function<tls::ServerOptions()> serverOptions;
    Side client;
    // Deferred like serverOptions, and empty unless `client` is Side::tls; it may be called twice
    // in one run, for the first client and for the one that repeats a refused call.
    std::function<tls::ClientOptions()> clientOptions;
    Expected atClient;
    std::optional<Expected> atServer; // its one report; none: no report
    const char* peerName;             // the client certificate's CN the callback is shown ("": none)
    double takesAtLeast;              // seconds: the timeout that ends it
};

struct Run
{
    // Points into the static vector in cases(), which lives to the end of the program and is never
    // changed after it is built, so the pointer stays good.
    const Case* scenario;
    ServerMode mode;
    ClientPath path;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show the raw bytes of the Run.
void PrintTo(const Run& run, std::ostream* out)
{
    *out << run.scenario->name << "/" << run.mode.name << "/" << nameOf(run.path);
}

// Wrong from its first bytes, so the side that reads it fails at once with a wrong version number;
// the rows that use it set no minimum time.
const Bytes notTls{'h', 'e', 'l', 'l', 'o', ',', ' ', 'n', 'o', 't', ' ', 'T', 'L', 'S', '\r', '\n'};
// A beginning that is acceptable but incomplete: the reader neither fails nor proceeds, and only
// its timeout ends the wait. The rows that use it therefore expect operation_aborted.
const Bytes recordHeaderOnly{0x16, 0x03, 0x01, 0x00, 0x40, 0x01};

/// What a raw peer does on its connection; it then holds the connection
/// until the other side closes it.
void behave(Side side, Fd& connection, bool asServer)
{
    if (asServer) {
        // The hello first, all of it, so that a close later is orderly.
        receiveUpTo(connection.get(), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        unsigned char rest[4096];
        while (::recv(connection.get(), rest, sizeof rest, MSG_DONTWAIT) > 0) {
        }
    }
    if (side == Side::garbage) {
        sendAll(connection.get(), notTls);
    } else if (side == Side::stalledRecord || side == Side::closedInRecord) {
        sendAll(connection.get(), recordHeaderOnly);
    }
    if (side == Side::closedInRecord) {
        connection.reset(); // everything read: an orderly close
        return;
    }
    peerClosed(connection.get(), std::chrono::seconds(15));
}

/// A raw peer on a thread of its own.
class RawPeer
{
public:
    // With a port it connects there as a client; with none it listens and plays the server.
    RawPeer(Side side, std::optional<uint16_t> serverPort)
    {
        // The listener is made here and not in the thread, so that port() can be used as soon as
        // the constructor returns, before the thread has reached accept.
        if (!serverPort) {
            listener.emplace();
        }
        thread = std::thread([this, side, serverPort] {
            // If no valid connection results, the thread simply ends and the destructor's join
            // returns.
            connection = serverPort ? rawConnect(*serverPort) : listener->accept(std::chrono::seconds(15));
            if (connection.valid()) {
                behave(side, connection, !serverPort);
            }
        });
    }
    // Waits until behave() is done, which means until the other side has closed or the wait for
    // that has run out. In the test a raw client is declared after the server, so it is joined
    // while the server still exists.
    ~RawPeer() { thread.join(); }
    // Only for a peer built without a server port: otherwise `listener` is empty and must not be
    // dereferenced.
    uint16_t port() const { return listener->port(); }

private:
    std::optional<RawListener> listener;
    Fd connection;
    std::thread thread;
};

// A server with the good identity; any plaintext one.
bool servesGoodClients(const Case& scenario)
{
    return scenario.server == Side::plaintext || scenario.server == Side::echoingPlaintext ||
           scenario.serverOptions().identity.certificateChainPem == certificates().server.certificateChainPem;
}

class TlsOutcomes : public testing::TestWithParam<Run>
{
protected:
    // The same code on every path; a text where there is an exception.
    static void expectCall(const CallOutcome& outcome,
                           const Expected& expected,
                           uint32_t vehicle,
                           ClientPath path = ClientPath::blocking)
    {
        // Compares value and category together, so an SSL reason and a system error with the same
        // number do not match.
        EXPECT_EQ(outcome.code, expected.code) << outcome;
        if (path != ClientPath::async) {
            EXPECT_NE(outcome.what.find(expected.whatPart), std::string::npos) << outcome;
        }
        if (!expected.code) {
            // A fatal assertion leaves only this helper, not the test that called it; it is here
            // to keep the next line from reading an absent response.
            ASSERT_TRUE(outcome.response) << outcome;
            // The expected answer depends on the request, so a response meant for another call is
            // noticed: vehicle 42 must get 42 * 7 + 1 = 295, and vehicle 7 must get 50.
            EXPECT_EQ(outcome.response->getPlatoonId(), vehicle * 7 + 1);
        }
    }

    /// The next good call is answered: the failure cost nothing else.
    static void expectNextGoodCallAnswered(ClientPath path, uint16_t port, bool overTls)
    {
        // A fresh client with a good certificate, so that the result speaks for the server alone
        // and not for what the failed client may have kept.
        TestClient good(overTls ? goodClientContext() : nullptr);
        // The path is not passed on to expectCall, so the text is compared even after an async
        // call; that holds because `answered` has an empty text.
        expectCall(good.call(path, port, 7), answered, 7);
    }
};

TEST_P(TlsOutcomes, EndAsDocumented)
{
    const Case& scenario = *GetParam().scenario;
    const auto path = GetParam().path;
    const auto started = Clock::now();

    std::optional<TestServer> server;
    std::optional<RawPeer> rawServer;
    if (isOurs(scenario.server)) {
        server.emplace(GetParam().mode,
                       scenario.server == Side::tls ? tls::ServerContext::create(scenario.serverOptions())
                                                    : nullptr,
                       boost::posix_time::seconds(1),
                       scenario.server == Side::echoingPlaintext ? echoingAnswerFor : answerFor);
    } else {
        rawServer.emplace(scenario.server, std::nullopt);
    }
    const uint16_t port = server ? server->port() : rawServer->port();

    const auto clientContext = [&]() -> std::shared_ptr<const tls::ClientContext> {
        return scenario.client == Side::tls ? tls::ClientContext::create(scenario.clientOptions()) : nullptr;
    };
    std::optional<RawPeer> rawClient;
    if (isOurs(scenario.client)) {
        TestClient client(clientContext());
        const auto outcome = client.call(path, port, 42);
        expectCall(outcome, scenario.atClient, 42, path);
        EXPECT_GE(outcome.seconds, scenario.takesAtLeast * 0.9) << outcome;
        EXPECT_LT(outcome.seconds, scenario.takesAtLeast + 5) << outcome;
        // The same client calls a server it trusts, which asks it for no
        // certificate: its failure cost it nothing.
        TestServer trusted(ONE_AT_A_TIME,
                           scenario.client == Side::tls ? tls::ServerContext::create(tls::ServerOptions{
                                                              certificates().server, "", false})
                                                        : nullptr);
        expectCall(client.call(path, trusted.port(), 8), answered, 8);
    } else {
        rawClient.emplace(scenario.client, port);
    }
    if (!server) {
        return;
    }

    const std::size_t reports = scenario.atServer ? 1 : 0;
    ASSERT_TRUE(eventually(
        [&] {
            return server->seen().reports().size() >= reports;
        },
        std::chrono::seconds(15)));
    if (scenario.atServer) {
        const auto report = server->seen().reports().front();
        EXPECT_EQ(report.code, scenario.atServer->code) << report.what;
        EXPECT_NE(report.what.find(scenario.atServer->whatPart), std::string::npos) << report.what;
        EXPECT_GE(secondsSince(started), scenario.takesAtLeast * 0.9);
    }
    const auto nextPath = isOurs(scenario.client) ? path : ClientPath::blocking;
    std::size_t laterReports = reports;
    if (servesGoodClients(scenario)) {
        expectNextGoodCallAnswered(nextPath, port, scenario.server == Side::tls);
    } else {
        // No client can be served by it, but it goes on serving: the same
        // call fails the same way, with one more report.
        TestClient again(clientContext());
        const auto outcome = again.call(nextPath, port, 43);
        EXPECT_EQ(outcome.code, scenario.atClient.code) << outcome;
        laterReports = reports + 1;
        ASSERT_TRUE(eventually([&] {
            return server->seen().reports().size() >= laterReports;
        }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // for a report that should not come
    EXPECT_EQ(server->seen().reports().size(), laterReports);
    if (!scenario.atClient.code && isOurs(scenario.client)) {
        const auto peers = server->seen().peers();
        ASSERT_FALSE(peers.empty());
        EXPECT_EQ(peers.front(), scenario.peerName);
    }
}

// Takes a pointer to a member of TestCertificates, which names an identity without needing the
// certificates yet; the lambda looks it up when a case asks for its options.
std::function<tls::ServerOptions()> serverWith(const tls::Identity TestCertificates::*identity,
                                               bool requireClientCertificate = true)
{
    return [identity, requireClientCertificate] {
        auto options = serverUsing(certificates().*identity);
        options.requireClientCertificate = requireClientCertificate;
        return options;
    };
}

std::function<tls::ClientOptions()> clientWith(const tls::Identity TestCertificates::*identity,
                                               std::string serverName = "")
{
    return [identity, serverName] {
        // A null member pointer stands for a client without a certificate and must be tested
        // before it is applied to certificates().
        return clientUsing(identity ? std::optional<tls::Identity>(certificates().*identity) : std::nullopt,
                           serverName);
    };
}

const auto goodServer = serverWith(&TestCertificates::server);
const auto goodClient = clientWith(&TestCertificates::client);

// For rows where both sides speak TLS and nothing has to time out: the minimum time is 0, so the
// call must be over in under 5 seconds.
Case bothTls(const char* name,
             std::function<tls::ServerOptions()> server,
             std::function<tls::ClientOptions()> client,
             Expected atClient,
             std::optional<Expected> atServer,
             const char* peerName = "")
{
    // Filled by position, as are the rows written out in the table, so a change to the order of
    // Case's fields has to be made in all of them.
    return Case{name,
                Side::tls,
                std::move(server),
                Side::tls,
                std::move(client),
                std::move(atClient),
                std::move(atServer),
                peerName,
                0};
}

// The client refuses the server's certificate, saying why.
Case refusedServer(const char* name,
                   const tls::Identity TestCertificates::*identity,
                   std::string serverName,
                   const char* why,
                   int alertAtServer)
{
    // The two sides see different errors: the client fails verification and holds the reason in
    // its text, while the server learns only the alert the client sent. For an expired certificate
    // that alert is "certificate expired".
    return bothTls(name,
                   serverWith(identity),
                   clientWith(&TestCertificates::client, std::move(serverName)),
                   Expected{sslReason(SSL_R_CERTIFICATE_VERIFY_FAILED), why},
                   Expected{sslReason(alertAtServer), ""});
}

// TLS 1.3 ends the client's handshake before the server has judged its
// certificate: the refusal reaches the client at its read.
Case refusedClient(const char* name,
                   const tls::Identity TestCertificates::*identity,
                   const char* why,
                   int alertAtClient)
{
    // The mirror of refusedServer: here the server's report holds the verification reason, and the
    // client gets the alert.
    return bothTls(name,
                   goodServer,
                   clientWith(identity),
                   Expected{sslReason(alertAtClient), ""},
                   Expected{sslReason(SSL_R_CERTIFICATE_VERIFY_FAILED), why});
}

const std::vector<Case>& cases()
{
    static const std::vector<Case> all{
        bothTls("GoodPairByAddress", goodServer, goodClient, answered, std::nullopt, "test client"),
        bothTls("GoodPairByName",
                goodServer,
                clientWith(&TestCertificates::client, "localhost"),
                answered,
                std::nullopt,
                "test client"),
        refusedServer("ServerExpired",
                      &TestCertificates::expired,
                      "",
                      "(certificate has expired)",
                      SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED),
        refusedServer("ServerNotYetValid",
                      &TestCertificates::notYetValid,
                      "",
                      "(certificate is not yet valid)",
                      SSL_R_SSLV3_ALERT_BAD_CERTIFICATE),
        refusedServer("ServerForAnotherName",
                      &TestCertificates::otherName,
                      "localhost",
                      "(hostname mismatch)",
                      SSL_R_SSLV3_ALERT_BAD_CERTIFICATE),
        refusedServer("ServerForAnotherAddress",
                      &TestCertificates::otherName,
                      "",
                      "(IP address mismatch)",
                      SSL_R_SSLV3_ALERT_BAD_CERTIFICATE),
        refusedServer("ServerFromAnotherAuthority",
                      &TestCertificates::otherAuthority,
                      "",
                      "(unable to get local issuer certificate)",
                      SSL_R_TLSV1_ALERT_UNKNOWN_CA),
        refusedClient("ClientExpired",
                      &TestCertificates::expired,
                      "(certificate has expired)",
                      SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED),
        refusedClient("ClientNotYetValid",
                      &TestCertificates::notYetValid,
                      "(certificate is not yet valid)",
                      SSL_R_SSLV3_ALERT_BAD_CERTIFICATE),
        refusedClient("ClientFromAnotherAuthority",
                      &TestCertificates::otherAuthority,
                      "(unable to get local issuer certificate)",
                      SSL_R_TLSV1_ALERT_UNKNOWN_CA),
        bothTls("ClientWithoutCertificate",
                goodServer,
                clientWith(nullptr),
                Expected{sslReason(SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED), ""},
                Expected{sslReason(SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE), ""}),
        bothTls("ClientCertificateOptionalAndAbsent",
                serverWith(&TestCertificates::server, false),
                clientWith(nullptr),
                answered,
                std::nullopt,
                ""),
        bothTls("ClientCertificateOptionalAndOffered",
                serverWith(&TestCertificates::server, false),
                goodClient,
                answered,
                std::nullopt,
                "test client"),
        // The server's alert and half-close end the plaintext client's read.
        Case{"PlaintextClient",
             Side::tls,
             goodServer,
             Side::plaintext,
             nullptr,
             Expected{boost::asio::error::eof, ""},
             Expected{sslReason(SSL_R_WRONG_VERSION_NUMBER), ""},
             "",
             0},
        // The plaintext server answers the hello's first bytes, happily.
        Case{"PlaintextServer",
             Side::plaintext,
             nullptr,
             Side::tls,
             goodClient,
             Expected{sslReason(SSL_R_WRONG_VERSION_NUMBER), "TLS handshake"},
             std::nullopt,
             "",
             0},
        // Its answer starts as a TLS record does: the client waits for the
        // rest of the record, and the server, closing with the rest of the
        // hello unread, resets the connection.
        Case{"EchoingPlaintextServer",
             Side::echoingPlaintext,
             nullptr,
             Side::tls,
             goodClient,
             Expected{boost::asio::error::connection_reset, "TLS handshake"},
             std::nullopt,
             "",
             0},
        Case{"GarbageClient",
             Side::tls,
             goodServer,
             Side::garbage,
             nullptr,
             answered,
             Expected{sslReason(SSL_R_WRONG_VERSION_NUMBER), ""},
             "",
             0},
        Case{"SilentClient",
             Side::tls,
             goodServer,
             Side::silent,
             nullptr,
             answered,
             Expected{boost::asio::error::operation_aborted, ""},
             "",
             1},
        Case{"ClientStallsInARecord",
             Side::tls,
             goodServer,
             Side::stalledRecord,
             nullptr,
             answered,
             Expected{boost::asio::error::operation_aborted, ""},
             "",
             1},
        Case{"GarbageServer",
             Side::garbage,
             nullptr,
             Side::tls,
             goodClient,
             Expected{sslReason(SSL_R_WRONG_VERSION_NUMBER), "TLS handshake"},
             std::nullopt,
             "",
             0},
        Case{"ServerClosesInARecord",
             Side::closedInRecord,
             nullptr,
             Side::tls,
             goodClient,
             Expected{boost::asio::ssl::error::stream_truncated, "TLS handshake"},
             std::nullopt,
             "",
             0},
        Case{"SilentServer",
             Side::silent,
             nullptr,
             Side::tls,
             goodClient,
             Expected{boost::asio::error::operation_aborted, ""},
             std::nullopt,
             "",
             2},
        Case{"ServerStallsInARecord",
             Side::stalledRecord,
             nullptr,
             Side::tls,
             goodClient,
             Expected{boost::asio::error::operation_aborted, ""},
             std::nullopt,
             "",
             2},
    };
    return all;
}

// Every case against both ways of serving where the server is the library's,
// and by every path where the client is.
std::vector<Run> runs()
{
    // A row with the library on both sides gives 2 modes times 3 paths, 6 runs; one with a raw
    // client gives 2, and one with a raw server gives 3.
    std::vector<Run> all;
    for (const auto& scenario : cases()) {
        // A raw server has no mode, so a single entry keeps the loops below going; it is ignored
        // by the test and left out of the name.
        const std::vector<ServerMode> modes = isOurs(scenario.server)
                                                  ? std::vector<ServerMode>{ONE_AT_A_TIME, CONCURRENT}
                                                  : std::vector<ServerMode>{ONE_AT_A_TIME};
        const std::vector<ClientPath> paths =
            isOurs(scenario.client)
                ? std::vector<ClientPath>{ClientPath::blocking, ClientPath::blockingOnLoop, ClientPath::async}
                : std::vector<ClientPath>{ClientPath::blocking};
        for (const auto& mode : modes) {
            for (const auto path : paths) {
                all.push_back(Run{&scenario, mode, path});
            }
        }
    }
    return all;
}

// GoogleTest needs a distinct name for each run. A part is left out only where runs() gave it a
// single value, so leaving it out cannot make two names equal.
std::string runName(const testing::TestParamInfo<Run>& info)
{
    const auto& run = info.param;
    std::string name = run.scenario->name;
    if (isOurs(run.scenario->server)) {
        name += std::string("_") + run.mode.name;
    }
    if (isOurs(run.scenario->client)) {
        name += std::string("_") + nameOf(run.path);
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Table, TlsOutcomes, testing::ValuesIn(runs()), runName);

} // namespace

namespace {

using namespace testsupport;

/// Which name the client checks: the context's server name, else the host
/// given to the call, else the address connected to; each by every path.
struct NameCase
{
    const char* name;
    // The certificate the server shows; its names are what the client's chosen name is compared
    // with.
    const tls::Identity TestCertificates::*serverIdentity;
    // Put into the client's context, and meant to win over both the host and the address.
    std::string configuredName;
    std::string host; // empty: the resolved endpoints of 127.0.0.1
};

class TlsNames : public testing::TestWithParam<std::tuple<NameCase, ClientPath>>
{};

/// `blocking()` on this thread or inside a handler of `net`, or `async()`'s future.
template <typename Blocking, typename Async>
Message byPath(networking::Networking& net, ClientPath path, Blocking blocking, Async async)
{
    // The future's get() rethrows a failure, so all three paths report one in the same way, as an
    // exception.
    if (path == ClientPath::async) {
        return async().get();
    }
    if (path == ClientPath::blocking) {
        return blocking();
    }
    // The handler uses this promise and `blocking` by reference; the get() at the end keeps this
    // frame in place until a result has been delivered.
    std::promise<Message> result;
    boost::asio::post(net.getIoService(), [&] {
        try {
            result.set_value(blocking());
        } catch (...) {
            // Passes the failure to the waiting thread. An exception that left the handler would
            // instead go up into the loop that runs it, and this promise would not be fulfilled by
            // it.
            result.set_exception(std::current_exception());
        }
    });
    return result.get_future().get();
}

// Each row is one where the handshake succeeds only if the right name is checked, so a plain
// answer is the proof; a refusal would come out of byPath as an exception.
TEST_P(TlsNames, TheRightNameIsChecked)
{
    const NameCase& scenario = std::get<0>(GetParam());
    const ClientPath path = std::get<1>(GetParam());
    TestServer server(ONE_AT_A_TIME, tls::ServerContext::create(serverUsing(certificates().*scenario.serverIdentity)));
    networking::Networking net;
    Client client(net, tls::ClientContext::create(clientUsing(certificates().client, scenario.configuredName)));
    const auto request = Message::followerRequest(11);
    const auto timeout = boost::posix_time::seconds(5);
    const auto port = server.port();
    Message response;
    if (scenario.host.empty()) {
        // This form of the call is given endpoints and no host text, which leaves the configured
        // name or, failing that, the connected address to check.
        boost::asio::ip::tcp::resolver resolver(net.getIoService());
        const auto endpoints = resolver.resolve("127.0.0.1", std::to_string(port));
        response = byPath(
            net, path, [&] { return client.call(endpoints.begin(), request, timeout); },
            [&] { return client.asyncCall(endpoints.begin(), request, timeout, boost::asio::use_future); });
    } else {
        response = byPath(
            net, path, [&] { return client.call(scenario.host, port, request, timeout); },
            [&] { return client.asyncCall(scenario.host, port, request, timeout, boost::asio::use_future); });
    }
    // Vehicle 11 must get 11 * 7 + 1 = 78.
    EXPECT_EQ(response.getPlatoonId(), 11u * 7 + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Names, TlsNames,
    testing::Combine(testing::Values(NameCase{"HostName", &TestCertificates::server, "", "localhost"},
                                     NameCase{"ResolvedAddress", &TestCertificates::server, "", ""},
                                     NameCase{"ConfiguredOverHost", &TestCertificates::otherName, "other.example",
                                              "127.0.0.1"},
                                     NameCase{"ConfiguredOverAddress", &TestCertificates::otherName, "other.example",
                                              ""}),
                     testing::Values(ClientPath::blocking, ClientPath::blockingOnLoop, ClientPath::async)),
    [](const auto& info) {
        // Row and path are joined without a separator; the names stay distinct as long as no two
        // rows share a name.
        return std::string(std::get<0>(info.param).name) + nameOf(std::get<1>(info.param));
    });

} // namespace
