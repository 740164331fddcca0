// TLS session resumption between the library's Server and Client: the second
// call to a server resumes, by every path and from wherever the context is
// shared; a session is offered to the server name and port it came from only;
// a server with a new context is answered after a full handshake; and a
// server's context replaced (updateTls) while calls run.
#include "SslReason.hpp"
#include "TlsServiceSupport.hpp"

#include <networking/detail/tls/TlsConnection.hpp>

#include <boost/asio/error.hpp>

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using namespace testsupport;

/// What the request callback was shown of one exchange.
struct Seen
{
    bool resumed;
    std::string clientName;        // the client certificate's CN ("": none)
    std::string clientFingerprint; // "" without one
};

/// A server on a loop of its own on 127.0.0.1 that records what each
/// exchange's Peer said; on a given port to stand in for a restarted one.
class RecordingServer
{
public:
    RecordingServer(const ServerMode& mode, std::shared_ptr<const tls::ServerContext> context, uint16_t port = 0)
    {
        auto options = mode.options<Server>();
        options.tls = std::move(context);
        server = Server::create(net, options);
        server->advertiseService("127.0.0.1", port, [this](const Server::Peer& peer, const Message& request) {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(Seen{peer.resumedSession,
                                peer.certificate ? peer.certificate->commonName : "",
                                peer.certificate ? peer.certificate->sha256Fingerprint : ""});
            return answerFor(request);
        });
    }
    ~RecordingServer() { server->stop(); }

    uint16_t port() const { return server->localEndpoint().port(); }
    Server& get() { return *server; }

    std::vector<Seen> exchanges() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
    /// Whether the latest exchange resumed a session.
    bool lastResumed() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_FALSE(seen.empty());
        return !seen.empty() && seen.back().resumed;
    }

private:
    mutable std::mutex mutex;
    std::vector<Seen> seen;
    networking::Networking net;
    Server::Ptr server;
};

std::shared_ptr<const tls::ServerContext> goodServerContext()
{
    return tls::ServerContext::create(serverUsing(certificates().server));
}

std::shared_ptr<const tls::ClientContext> clientContext(bool resumeSessions)
{
    auto options = clientUsing(certificates().client);
    options.resumeSessions = resumeSessions;
    return tls::ClientContext::create(options);
}

std::string fingerprintOf(const std::string& certificatePem)
{
    networking::detail::BioHandle bio(BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size())));
    networking::detail::X509Handle certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate) {
        throw std::runtime_error("test certificate does not parse");
    }
    return networking::detail::describeCertificate(certificate.get()).sha256Fingerprint;
}

void expectAnswered(const CallOutcome& outcome, uint32_t vehicle)
{
    ASSERT_TRUE(outcome.response) << outcome;
    EXPECT_EQ(outcome.response->getPlatoonId(), vehicle * 7 + 1);
}

const auto BUDGET = boost::posix_time::seconds(5);

/// Who makes the call after the first one.
enum class Second
{
    sameClient,
    otherThread, // the same Client, from another thread
    otherClient, // another Client on the same context, on another thread
};

const char* nameOf(Second second)
{
    switch (second) {
    case Second::sameClient:
        return "SameClient";
    case Second::otherThread:
        return "OtherThread";
    case Second::otherClient:
        return "OtherClient";
    }
    return "?";
}

class TlsResumption : public testing::TestWithParam<std::tuple<ServerMode, ClientPath, Second>>
{};

std::string resumptionName(const testing::TestParamInfo<TlsResumption::ParamType>& info)
{
    return std::string(std::get<0>(info.param).name) + nameOf(std::get<1>(info.param)) +
           nameOf(std::get<2>(info.param));
}

TEST_P(TlsResumption, TheSecondCallResumesWithTheSameClientCertificate)
{
    const ServerMode mode = std::get<0>(GetParam());
    const ClientPath path = std::get<1>(GetParam());
    const Second second = std::get<2>(GetParam());
    RecordingServer server(mode, goodServerContext());
    const auto context = clientContext(true);
    TestClient first(context);
    expectAnswered(first.call(path, server.port(), 1, BUDGET), 1);

    CallOutcome outcome;
    if (second == Second::sameClient) {
        outcome = first.call(path, server.port(), 2, BUDGET);
    } else if (second == Second::otherThread) {
        outcome = std::async(std::launch::async, [&] { return first.call(path, server.port(), 2, BUDGET); }).get();
    } else {
        outcome = std::async(std::launch::async, [&] {
                      TestClient other(context);
                      return other.call(path, server.port(), 2, BUDGET);
                  }).get();
    }
    expectAnswered(outcome, 2);

    const auto seen = server.exchanges();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_FALSE(seen[0].resumed);
    EXPECT_TRUE(seen[1].resumed);
    // The verified client certificate reaches the callback on a resumed session too.
    const auto clientFingerprint = fingerprintOf(certificates().client.certificateChainPem);
    for (const auto& exchange : seen) {
        EXPECT_EQ(exchange.clientName, "test client");
        EXPECT_EQ(exchange.clientFingerprint, clientFingerprint);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, TlsResumption,
    testing::Combine(testing::Values(ONE_AT_A_TIME, CONCURRENT),
                     testing::Values(ClientPath::blocking, ClientPath::blockingOnLoop, ClientPath::async),
                     testing::Values(Second::sameClient, Second::otherThread, Second::otherClient)),
    resumptionName);

class TlsResumptionByPath : public testing::TestWithParam<ClientPath>
{};

TEST_P(TlsResumptionByPath, ResumeSessionsOffNeverResumes)
{
    RecordingServer server(CONCURRENT, goodServerContext());
    TestClient client(clientContext(false));
    for (uint32_t vehicle = 1; vehicle <= 3; ++vehicle) {
        expectAnswered(client.call(GetParam(), server.port(), vehicle, BUDGET), vehicle);
    }
    for (const auto& exchange : server.exchanges()) {
        EXPECT_FALSE(exchange.resumed);
    }
    EXPECT_EQ(server.exchanges().size(), 3u);
}

TEST_P(TlsResumptionByPath, AServerRestartedWithANewContextIsAnsweredAfterAFullHandshake)
{
    TestClient client(clientContext(true));
    uint16_t port = 0;
    {
        RecordingServer before(CONCURRENT, goodServerContext());
        port = before.port();
        expectAnswered(client.call(GetParam(), port, 1, BUDGET), 1);
        expectAnswered(client.call(GetParam(), port, 2, BUDGET), 2);
        EXPECT_TRUE(before.lastResumed());
    }
    // The same identity, but a context of its own: the old session is declined.
    RecordingServer after(CONCURRENT, goodServerContext(), port);
    expectAnswered(client.call(GetParam(), port, 3, BUDGET), 3);
    EXPECT_FALSE(after.lastResumed());
    expectAnswered(client.call(GetParam(), port, 4, BUDGET), 4);
    EXPECT_TRUE(after.lastResumed());
}

TEST_P(TlsResumptionByPath, ASessionIsOfferedToTheNameItCameFromOnly)
{
    // The server's certificate carries both names: each gets a full
    // handshake of its own before it resumes.
    RecordingServer server(CONCURRENT, goodServerContext());
    TestClient client(clientContext(true));
    const struct
    {
        const char* host;
        bool resumes;
    } calls[] = {{"localhost", false}, {"127.0.0.1", false}, {"localhost", true}, {"127.0.0.1", true}};
    uint32_t vehicle = 0;
    for (const auto& call : calls) {
        ++vehicle;
        expectAnswered(client.call(GetParam(), server.port(), vehicle, BUDGET, call.host), vehicle);
        EXPECT_EQ(server.lastResumed(), call.resumes) << call.host;
    }
}

TEST_P(TlsResumptionByPath, AnotherNameIsCheckedEvenWithASessionForTheFirst)
{
    // A certificate for the address only: a session for it does not let the
    // call by host name past the host name check.
    TestAuthority authority("resumption test authority");
    const auto serverIdentity = authority.issue(LeafSpec{"address only", {}, {"127.0.0.1"}});
    const auto clientIdentity = authority.issue(LeafSpec{"test client", {}, {}});
    RecordingServer server(CONCURRENT,
                           tls::ServerContext::create(tls::ServerOptions{serverIdentity, authority.certificatePem()}));
    TestClient client(tls::ClientContext::create(tls::ClientOptions{authority.certificatePem(), clientIdentity, ""}));
    expectAnswered(client.call(GetParam(), server.port(), 1, BUDGET, "127.0.0.1"), 1);
    expectAnswered(client.call(GetParam(), server.port(), 2, BUDGET, "127.0.0.1"), 2);
    EXPECT_TRUE(server.lastResumed());

    const auto byName = client.call(GetParam(), server.port(), 3, BUDGET, "localhost");
    EXPECT_FALSE(byName.response);
    EXPECT_EQ(byName.code, sslReason(SSL_R_CERTIFICATE_VERIFY_FAILED)) << byName;
    if (GetParam() != ClientPath::async) { // asyncCall gives the code only
        EXPECT_NE(byName.what.find("hostname mismatch"), std::string::npos) << byName;
    }
    EXPECT_EQ(server.exchanges().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Paths, TlsResumptionByPath,
                         testing::Values(ClientPath::blocking, ClientPath::blockingOnLoop, ClientPath::async),
                         [](const auto& info) { return std::string(nameOf(info.param)); });

// The leaf certificate each thread's latest full handshake verified, as its
// client saw it: "" when the call resumed, or verified nothing.
thread_local std::string verifiedLeaf;

int recordLeaf(int preverified, X509_STORE_CTX* store)
{
    if (X509_STORE_CTX_get_error_depth(store) == 0) {
        verifiedLeaf = networking::detail::describeCertificate(X509_STORE_CTX_get_current_cert(store)).sha256Fingerprint;
    }
    return preverified; // what OpenSSL decided stands
}

/// A client context that trusts both authorities and records what it saw.
std::shared_ptr<const tls::ClientContext> recordingClientContext(bool resumeSessions)
{
    auto options = clientUsing(certificates().client);
    options.trustedAuthoritiesPem = certificates().authorityPem + certificates().otherAuthorityPem;
    options.resumeSessions = resumeSessions;
    auto context = tls::ClientContext::create(options);
    SSL_CTX_set_verify(context->nativeHandle(), SSL_VERIFY_PEER, recordLeaf);
    return context;
}

std::shared_ptr<const tls::ServerContext> rotatedServerContext()
{
    return tls::ServerContext::create(serverUsing(certificates().otherAuthority));
}

class TlsRotation : public testing::TestWithParam<std::tuple<ServerMode, bool>>
{};

TEST_P(TlsRotation, CallsGoOnAndOnlyTheNewCertificateIsPresentedAfterwards)
{
    const ServerMode mode = std::get<0>(GetParam());
    const bool resumeSessions = std::get<1>(GetParam());
    RecordingServer server(mode, goodServerContext());
    const auto oldLeaf = fingerprintOf(certificates().server.certificateChainPem);
    const auto newLeaf = fingerprintOf(certificates().otherAuthority.certificateChainPem);
    const auto context = recordingClientContext(resumeSessions);

    constexpr int THREADS = 4;
    std::atomic<bool> done{false};
    std::atomic<bool> rotated{false};
    std::atomic<int> callsBefore{0};
    std::atomic<int> callsAfter{0};
    std::atomic<int> newAfter{0}; // full handshakes after the rotation
    // Full handshakes that saw the new certificate at any time: a call that
    // began just before `rotated` was set may already meet the new context,
    // and with resumption every later call may resume the session it left.
    std::atomic<int> newSeen{0};
    std::vector<std::future<void>> callers;
    // The callers stop however the test ends, before their futures wait for them.
    struct StopCallers
    {
        std::atomic<bool>& done;
        ~StopCallers() { done = true; }
    };
    const StopCallers stopCallers{done};
    for (int thread = 0; thread < THREADS; ++thread) {
        callers.push_back(std::async(std::launch::async, [&, thread] {
            TestClient client(context);
            for (uint32_t vehicle = 1 + 1000 * thread; !done; ++vehicle) {
                const bool startsAfter = rotated;
                verifiedLeaf.clear();
                const auto outcome = client.call(ClientPath::blocking, server.port(), vehicle, BUDGET);
                expectAnswered(outcome, vehicle);
                if (verifiedLeaf == newLeaf) {
                    ++newSeen;
                }
                if (!startsAfter) {
                    ++callsBefore;
                    EXPECT_TRUE(verifiedLeaf.empty() || verifiedLeaf == oldLeaf || verifiedLeaf == newLeaf);
                } else {
                    ++callsAfter;
                    if (!verifiedLeaf.empty()) {
                        EXPECT_EQ(verifiedLeaf, newLeaf) << "after the rotation";
                        ++newAfter;
                    }
                }
            }
        }));
    }
    ASSERT_TRUE(eventually([&] { return callsBefore >= 40; }, std::chrono::seconds(20)));
    server.get().updateTls(rotatedServerContext());
    rotated = true;
    ASSERT_TRUE(eventually([&] { return callsAfter >= 40; }, std::chrono::seconds(20)));
    done = true;
    for (auto& caller : callers) {
        caller.get();
    }
    // Every session of the old context is declined by the new one: with
    // resumption at least one full handshake met the new certificate, without
    // it every call after the rotation did.
    if (resumeSessions) {
        EXPECT_GE(newSeen, 1);
    } else {
        EXPECT_EQ(newAfter, callsAfter.load());
    }

    // Who trusts the old authority only is refused now; the new one is taken.
    auto oldOnly = clientUsing(certificates().client);
    TestClient refused(tls::ClientContext::create(oldOnly));
    const auto outcome = refused.call(ClientPath::blocking, server.port(), 7, BUDGET);
    EXPECT_FALSE(outcome.response);
    EXPECT_NE(outcome.what.find("unable to get local issuer certificate"), std::string::npos) << outcome;
    auto newOnly = clientUsing(certificates().client);
    newOnly.trustedAuthoritiesPem = certificates().otherAuthorityPem;
    TestClient taken(tls::ClientContext::create(newOnly));
    expectAnswered(taken.call(ClientPath::blocking, server.port(), 8, BUDGET), 8);
}

INSTANTIATE_TEST_SUITE_P(Modes, TlsRotation,
                         testing::Combine(testing::Values(ONE_AT_A_TIME, CONCURRENT), testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "Resuming" : "FullHandshakes");
                         });

TEST(TlsRotationOnce, ASessionOfTheOldContextFallsBackToAFullHandshakeWithTheNewCertificate)
{
    RecordingServer server(CONCURRENT, goodServerContext());
    const auto context = recordingClientContext(true);
    TestClient client(context);
    expectAnswered(client.call(ClientPath::blocking, server.port(), 1, BUDGET), 1);
    expectAnswered(client.call(ClientPath::blocking, server.port(), 2, BUDGET), 2);
    EXPECT_TRUE(server.lastResumed());

    server.get().updateTls(rotatedServerContext());
    verifiedLeaf.clear();
    expectAnswered(client.call(ClientPath::blocking, server.port(), 3, BUDGET), 3);
    EXPECT_FALSE(server.lastResumed());
    EXPECT_EQ(verifiedLeaf, fingerprintOf(certificates().otherAuthority.certificateChainPem));
    expectAnswered(client.call(ClientPath::blocking, server.port(), 4, BUDGET), 4);
    EXPECT_TRUE(server.lastResumed());
}

TEST(TlsRotationOnce, UpdateTlsRefusesANullContextAndAPlaintextServer)
{
    RecordingServer tlsServer(CONCURRENT, goodServerContext());
    EXPECT_THROW(tlsServer.get().updateTls(nullptr), std::invalid_argument);
    // Still serving with the context it had.
    TestClient client(goodClientContext());
    expectAnswered(client.call(ClientPath::blocking, tlsServer.port(), 1, BUDGET), 1);

    networking::Networking net;
    const auto plaintext = Server::create(net);
    EXPECT_THROW(plaintext->updateTls(goodServerContext()), std::logic_error);
    EXPECT_THROW(plaintext->updateTls(nullptr), std::logic_error);
}

} // namespace
