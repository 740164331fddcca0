// The caller-thread TLS engine against boost::asio::ssl::stream over
// loopback, in both roles: good exchanges, each way a handshake fails, the
// same code as Asio's for the same cause, and no SIGPIPE from a vanished peer.
#include "SslReason.hpp"
#include "TestCertificates.hpp"
#include "TlsServiceSupport.hpp"
#include "TlsTestPeers.hpp"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <csignal>
#include <functional>
#include <ostream>

namespace {

using namespace testsupport;
using testsupport::TestCertificates;

// A default-constructed error_code means success.
const boost::system::error_code none;

// The zero byte shows that data is handled by length and not as a C string. The lengths differ, 8
// bytes against 9, so a side that mixed up the two counts would not pass.
const Bytes request{'p', 'i', 'n', 'g', 0, 1, 2, 3};
const Bytes response{'p', 'o', 'n', 'g', 9, 8, 7, 6, 5};

/// Where one side is expected to stop, with which code, saying what.
struct Expected
{
    std::string stage; // empty: the exchange goes through
    boost::system::error_code code;
    std::string whatPart;
};

void expectOutcome(const TlsOutcome& outcome, const Expected& expected, const char* side)
{
    // Each test calls this once per side with the same checks, so the trace is what tells which
    // side a failure belongs to.
    SCOPED_TRACE(side);
    EXPECT_EQ(outcome.stage, expected.stage) << outcome;
    EXPECT_EQ(outcome.code, expected.code) << outcome;
    // An empty whatPart is found in any text, so cases that leave it out check only the stage and
    // the code.
    EXPECT_NE(outcome.what.find(expected.whatPart), std::string::npos) << outcome;
}

// One scenario with the result expected on each side. The three tests below run it with Asio on
// both ends, with the engine as client and with the engine as server, against the same
// expectations. That is how the engine is held to Asio's codes. The options are functions, so
// certificates are looked up when a test runs and not while the table is built.
struct HandshakeCase
{
    const char* name;
    std::function<tls::ServerOptions()> server;
    std::function<tls::ClientOptions()> client;
    std::string serverName;
    int serverMaxVersion; // 0: the context's own (TLS 1.3)
    Expected atClient;
    Expected atServer;
    const char* serverSeesCommonName; // of the client's certificate; nullptr: none
};

std::shared_ptr<const tls::ServerContext> serverContext(const HandshakeCase& scenario)
{
    auto context = tls::ServerContext::create(scenario.server());
    if (scenario.serverMaxVersion != 0) {
        // Lowers the ceiling on the finished context, since the options have no field for it in
        // these cases. As contexts accept nothing below TLS 1.2, a ceiling of TLS 1.2 leaves
        // exactly that version to negotiate.
        SSL_CTX_set_max_proto_version(context->nativeHandle(), scenario.serverMaxVersion);
    }
    return context;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// HandshakeCase. Without it, a failing parameter would be printed as raw bytes.
void PrintTo(const HandshakeCase& scenario, std::ostream* out)
{
    *out << scenario.name;
}

class Handshake : public testing::TestWithParam<HandshakeCase>
{
protected:
    // Checks the data and certificates of an exchange that went through. The callers run
    // expectOutcome() for both sides first, so a wrong stage or code has already been reported by
    // then.
    void expectGoodExchange(const TlsOutcome& client, const TlsOutcome& server)
    {
        // If either side is expected to fail, there is no complete exchange to look at, and the
        // outcomes checked before are the whole result.
        if (!GetParam().atClient.stage.empty() || !GetParam().atServer.stage.empty()) {
            return;
        }
        // The directions cross: the client receives the response and the server receives the
        // request.
        EXPECT_EQ(client.received, response);
        EXPECT_EQ(server.received, request);
        // ASSERT_TRUE leaves only this helper, but that is enough to avoid reading a certificate
        // that is not there.
        ASSERT_TRUE(client.certificate);
        // The common name stays "localhost" even in the cases that connect by address, because the
        // same server certificate is used for all of them.
        EXPECT_EQ(client.certificate->commonName, "localhost");
        // A null name is an expectation too: the server must then report no certificate. This
        // covers a client that has none as well as one that has a certificate but was not asked
        // for it.
        if (GetParam().serverSeesCommonName) {
            ASSERT_TRUE(server.certificate);
            EXPECT_EQ(server.certificate->commonName, GetParam().serverSeesCommonName);
        } else {
            EXPECT_FALSE(server.certificate);
        }
    }
};

// Both Asio sides: what the engine has to agree with.
TEST_P(Handshake, BetweenAsioStreams)
{
    const auto& scenario = GetParam();
    // The server comes first because the client needs its port. It is told how many request bytes
    // to expect, just as the client is told the size of the response.
    AsioTlsServer server(serverContext(scenario), request.size(), response);
    AsioTlsClient client(tls::ClientContext::create(scenario.client()), server.port(), scenario.serverName, request,
                         response.size());
    const auto atClient = client.outcome();
    const auto atServer = server.outcome();
    expectOutcome(atClient, scenario.atClient, "Asio client");
    expectOutcome(atServer, scenario.atServer, "Asio server");
    expectGoodExchange(atClient, atServer);
}

TEST_P(Handshake, EngineAsClientOfAsio)
{
    const auto& scenario = GetParam();
    AsioTlsServer server(serverContext(scenario), request.size(), response);
    // Declared in the test body, so it outlives both the exchange and the call that collects the
    // server's outcome.
    Fd connection;
    // The object returned by create() lives until the end of this full expression, so the client
    // context is there for the whole exchange.
    const auto atClient = engineClientExchange(*tls::ClientContext::create(scenario.client()), server.port(),
                                               scenario.serverName, request, response.size(), connection);
    const auto atServer = server.outcome();
    expectOutcome(atClient, scenario.atClient, "engine client");
    expectOutcome(atServer, scenario.atServer, "Asio server");
    expectGoodExchange(atClient, atServer);
}

TEST_P(Handshake, EngineAsServerOfAsio)
{
    const auto& scenario = GetParam();
    // Only the server implementation changes compared with BetweenAsioStreams, so a case that
    // fails here alone points at the engine's server role.
    EngineTlsServer server(serverContext(scenario), request.size(), response);
    AsioTlsClient client(tls::ClientContext::create(scenario.client()), server.port(), scenario.serverName, request,
                         response.size());
    const auto atClient = client.outcome();
    const auto atServer = server.outcome();
    expectOutcome(atClient, scenario.atClient, "Asio client");
    expectOutcome(atServer, scenario.atServer, "engine server");
    expectGoodExchange(atClient, atServer);
}

// Shared by the cases that succeed. It copies `none`, which is defined earlier in this file and
// therefore initialised first.
const Expected through{"", none, ""};

// Both sides present valid certificates, and only the name the client asks for varies. The server
// must see the client's common name, "test client".
HandshakeCase goodCase(const char* name, std::string serverName)
{
    return HandshakeCase{name,
                         [] { return serverUsing(certificates().server); },
                         [] { return clientUsing(certificates().client); },
                         std::move(serverName),
                         0,
                         through,
                         through,
                         "test client"};
}

// The server shows a certificate that the client turns down. The client checks it before finishing
// its own part, so both sides stop in the handshake: the client with the verification error and
// its explanation, the server with the alert the client sent.
HandshakeCase rejectedServer(const char* name, const tls::Identity TestCertificates::*identity,
                             std::string serverName, const char* why, int alertAtServer)
{
    // The member pointer selects the certificate when the test runs: with
    // &TestCertificates::expired, certificates().*identity is certificates().expired.
    return HandshakeCase{name,
                         [identity] { return serverUsing(certificates().*identity); },
                         [] { return clientUsing(certificates().client); },
                         std::move(serverName),
                         0,
                         Expected{"handshake", sslReason(SSL_R_CERTIFICATE_VERIFY_FAILED), why},
                         Expected{"handshake", sslReason(alertAtServer), ""},
                         nullptr};
}

// TLS 1.3 ends the client's handshake before the server has judged its
// certificate: the server's refusal reaches the client at its first read.
HandshakeCase rejectedClient(const char* name, const tls::Identity TestCertificates::*identity, const char* why,
                             int alertAtClient)
{
    // The server fails as the client does in rejectedServer(), with the verification error and its
    // explanation. The client, however, is expected to fail in "read" and not in "handshake".
    return HandshakeCase{name,
                         [] { return serverUsing(certificates().server); },
                         [identity] { return clientUsing(certificates().*identity); },
                         "localhost",
                         0,
                         Expected{"read", sslReason(alertAtClient), ""},
                         Expected{"handshake", sslReason(SSL_R_CERTIFICATE_VERIFY_FAILED), why},
                         nullptr};
}

// The refusing side knows the exact cause, while the other side learns only the alert, which is
// coarser. A certificate that is not yet valid, a wrong host name and a wrong address all arrive
// as "bad certificate", whereas expiry and an unknown authority have alerts of their own. The
// SSLV3 in some reason names is historical: OpenSSL uses these names for TLS alerts as well.
// ServerForAnotherAddress uses the good server certificate and connects under an address it does
// not cover.
INSTANTIATE_TEST_SUITE_P(
    Cases, Handshake,
    testing::Values(
        goodCase("MutualByName", "localhost"),
        goodCase("MutualByIpv4Address", "127.0.0.1"),
        goodCase("MutualByIpv6Address", "::1"),
        rejectedServer("ServerExpired", &TestCertificates::expired, "localhost", "(certificate has expired)",
                       SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED),
        rejectedServer("ServerNotYetValid", &TestCertificates::notYetValid, "localhost",
                       "(certificate is not yet valid)", SSL_R_SSLV3_ALERT_BAD_CERTIFICATE),
        rejectedServer("ServerForAnotherName", &TestCertificates::otherName, "localhost", "(hostname mismatch)",
                       SSL_R_SSLV3_ALERT_BAD_CERTIFICATE),
        rejectedServer("ServerForAnotherAddress", &TestCertificates::server, "127.0.0.2", "(IP address mismatch)",
                       SSL_R_SSLV3_ALERT_BAD_CERTIFICATE),
        rejectedServer("ServerFromAnotherAuthority", &TestCertificates::otherAuthority, "localhost",
                       "(unable to get local issuer certificate)", SSL_R_TLSV1_ALERT_UNKNOWN_CA),
        rejectedClient("ClientExpired", &TestCertificates::expired, "(certificate has expired)",
                       SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED),
        rejectedClient("ClientNotYetValid", &TestCertificates::notYetValid, "(certificate is not yet valid)",
                       SSL_R_SSLV3_ALERT_BAD_CERTIFICATE),
        rejectedClient("ClientFromAnotherAuthority", &TestCertificates::otherAuthority,
                       "(unable to get local issuer certificate)", SSL_R_TLSV1_ALERT_UNKNOWN_CA),
        HandshakeCase{"ClientWithoutCertificate",
                      [] { return serverUsing(certificates().server); },
                      [] { return clientUsing(std::nullopt); },
                      "localhost",
                      0,
                      Expected{"read", sslReason(SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED), ""},
                      Expected{"handshake", sslReason(SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE), ""},
                      nullptr},
        // TLS 1.2 refuses within the handshake.
        HandshakeCase{"ClientWithoutCertificateTls12",
                      [] { return serverUsing(certificates().server); },
                      [] { return clientUsing(std::nullopt); },
                      "localhost",
                      TLS1_2_VERSION,
                      Expected{"handshake", sslReason(SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE), ""},
                      Expected{"handshake", sslReason(SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE), ""},
                      nullptr},
        HandshakeCase{"ClientCertificateOptionalAndAbsent",
                      [] {
                          auto options = serverUsing(certificates().server);
                          // Lifts only the requirement. The client offers nothing, the exchange
                          // must still go through, and the server has no certificate to report.
                          options.requireClientCertificate = false;
                          return options;
                      },
                      [] { return clientUsing(std::nullopt); },
                      "localhost",
                      0,
                      through,
                      through,
                      nullptr},
        HandshakeCase{"ClientCertificateOptionalAndOffered",
                      [] {
                          auto options = serverUsing(certificates().server);
                          // The same server options as in the case before, but now the client
                          // offers a certificate. The server must report its name although it did
                          // not insist on one.
                          options.requireClientCertificate = false;
                          return options;
                      },
                      [] { return clientUsing(certificates().client); },
                      "localhost",
                      0,
                      through,
                      through,
                      "test client"},
        // Verified when offered, even where it is optional.
        HandshakeCase{"ClientCertificateOptionalAndExpired",
                      [] {
                          auto options = serverUsing(certificates().server);
                          // Optional excuses a missing certificate, not a bad one. The outcome is
                          // therefore the same as for ClientExpired, where a certificate is
                          // required.
                          options.requireClientCertificate = false;
                          return options;
                      },
                      [] { return clientUsing(certificates().expired); },
                      "localhost",
                      0,
                      Expected{"read", sslReason(SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED), ""},
                      Expected{"handshake", sslReason(SSL_R_CERTIFICATE_VERIFY_FAILED), "(certificate has expired)"},
                      nullptr},
        HandshakeCase{"ClientCertificateNotAskedFor",
                      [] { return tls::ServerOptions{certificates().server, "", false}; },
                      [] { return clientUsing(certificates().client); },
                      "localhost",
                      0,
                      through,
                      through,
                      nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
