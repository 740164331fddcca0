// How long a resumed TLS session lasts: never past the end of the
// certificate it was authenticated with, and never longer after the full
// handshake that authenticated it than the session lifetime of the side
// that judges it, however often its tickets were renewed. Each limit by
// every client path over TLS 1.3, and over TLS 1.2 by tickets and by the
// server's session ids.
#include "SslReason.hpp"
#include "TlsServiceSupport.hpp"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <chrono>
#include <ctime>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testsupport;

/// What ends the session in a case.
enum class Limit
{
    clientCertificate, // the client's certificate expires: the server must decline the session
    serverCertificate, // the server's certificate expires: the client must not offer it
    serverLifetime,    // ServerOptions::sessionLifetime passes
    clientLifetime,    // ClientOptions::sessionLifetime passes
};

const char* nameOf(Limit limit)
{
    switch (limit) {
    case Limit::clientCertificate:
        return "ClientCertificate";
    case Limit::serverCertificate:
        return "ServerCertificate";
    case Limit::serverLifetime:
        return "ServerLifetime";
    case Limit::clientLifetime:
        return "ClientLifetime";
    }
    return "?";
}

/// How the client resumes.
enum class Resumption
{
    tls13,           // tickets, a new one on every resumption
    tls12Tickets,    // tickets, kept as issued
    tls12SessionIds, // the server's cache of session ids
};

const char* nameOf(Resumption resumption)
{
    switch (resumption) {
    case Resumption::tls13:
        return "Tls13";
    case Resumption::tls12Tickets:
        return "Tls12Tickets";
    case Resumption::tls12SessionIds:
        return "Tls12Ids";
    }
    return "?";
}

// A short-lived certificate ends this long after it is made (X.509 counts
// whole seconds, so between 2 and 3 s of it are left when it is made).
const long SHORT_VALIDITY_SECONDS = 3;
const auto SHORT_LIFETIME = std::chrono::seconds(2);
const auto BUDGET = boost::posix_time::seconds(5);
const auto BETWEEN_CALLS = std::chrono::milliseconds(200);

/// Certificates of an authority of its own, one of them short-lived as the
/// case says, and the two contexts made of them.
class SessionBed
{
public:
    SessionBed(Limit limit, Resumption resumption)
        : authority("session lifetime authority"), resumption(resumption)
    {
        const long day = 24 * 3600;
        const auto serverUntil = limit == Limit::serverCertificate ? SHORT_VALIDITY_SECONDS : 30 * day;
        const auto clientUntil = limit == Limit::clientCertificate ? SHORT_VALIDITY_SECONDS : 30 * day;
        serverOptions = tls::ServerOptions{
            authority.issue(LeafSpec{"localhost", {"localhost"}, {"127.0.0.1"}, -3600, serverUntil}),
            authority.certificatePem(),
            true};
        clientOptions =
            tls::ClientOptions{authority.certificatePem(),
                               authority.issue(LeafSpec{"short-lived client", {}, {}, -3600, clientUntil}),
                               ""};
        // The certificate's end, made from a clock read after it was made: no earlier than the real one.
        shortCertificateEnds =
            std::chrono::system_clock::from_time_t(std::time(nullptr) + SHORT_VALIDITY_SECONDS);
        if (limit == Limit::serverLifetime) {
            serverOptions.sessionLifetime = SHORT_LIFETIME;
        }
        if (limit == Limit::clientLifetime) {
            clientOptions.sessionLifetime = SHORT_LIFETIME;
        }
    }

    std::shared_ptr<const tls::ServerContext> serverContext() const
    {
        return tls::ServerContext::create(serverOptions);
    }

    /// A client context that resumes as the case says.
    std::shared_ptr<const tls::ClientContext> clientContext() const
    {
        auto context = tls::ClientContext::create(clientOptions);
        if (resumption != Resumption::tls13) {
            SSL_CTX_set_max_proto_version(context->nativeHandle(), TLS1_2_VERSION);
        }
        if (resumption == Resumption::tls12SessionIds) {
            SSL_CTX_set_options(context->nativeHandle(), SSL_OP_NO_TICKET);
        }
        return context;
    }

    /// Returns once the short-lived certificate has expired.
    void waitUntilTheCertificateHasExpired() const
    {
        std::this_thread::sleep_until(shortCertificateEnds + std::chrono::milliseconds(300));
    }

private:
    TestAuthority authority;
    Resumption resumption;
    tls::ServerOptions serverOptions;
    tls::ClientOptions clientOptions;
    std::chrono::system_clock::time_point shortCertificateEnds;
};

void expectAnswered(const CallOutcome& outcome, uint32_t vehicle)
{
    ASSERT_TRUE(outcome.response) << outcome;
    EXPECT_EQ(outcome.response->getPlatoonId(), vehicle * 7 + 1);
}

struct SessionCase
{
    Limit limit;
    Resumption resumption;
    ClientPath path;
};

void PrintTo(const SessionCase& scenario, std::ostream* out)
{
    *out << nameOf(scenario.limit) << "/" << nameOf(scenario.resumption) << "/" << nameOf(scenario.path);
}

class TlsSessionLifetime : public testing::TestWithParam<SessionCase>
{
protected:
    Limit limit() const { return GetParam().limit; }
    Resumption resumption() const { return GetParam().resumption; }
    ClientPath path() const { return GetParam().path; }

    // A certificate that expired ends the session that it authenticated: the
    // next call makes a full handshake, which refuses the certificate as a
    // client that never had a session is refused.
    void certificateEndsTheSession()
    {
        const SessionBed bed(limit(), resumption());
        TestServer server(ONE_AT_A_TIME, bed.serverContext(), boost::posix_time::seconds(5));
        TestClient client(bed.clientContext());
        expectAnswered(client.call(path(), server.port(), 1, BUDGET), 1);
        expectAnswered(client.call(path(), server.port(), 2, BUDGET), 2);
        ASSERT_EQ(server.seen().resumed(), (std::vector<bool>{false, true})) << "no session to end";

        bed.waitUntilTheCertificateHasExpired();
        const auto refused = client.call(path(), server.port(), 3, BUDGET);
        TestClient fresh(bed.clientContext());
        const auto byFullHandshake = fresh.call(path(), server.port(), 4, BUDGET);

        EXPECT_FALSE(refused.response) << refused;
        EXPECT_EQ(refused.code, byFullHandshake.code) << refused << "\nagainst " << byFullHandshake;
        const bool clientExpired = limit() == Limit::clientCertificate;
        EXPECT_EQ(refused.code,
                  sslReason(clientExpired ? SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED
                                          : SSL_R_CERTIFICATE_VERIFY_FAILED))
            << refused;
        if (!clientExpired && path() != ClientPath::async) {
            EXPECT_NE(refused.what.find("(certificate has expired)"), std::string::npos) << refused;
        }
        // The server judged both by a full handshake and served neither.
        ASSERT_TRUE(eventually([&] {
            return server.seen().reports().size() >= 2;
        }));
        for (const auto& report : server.seen().reports()) {
            EXPECT_EQ(report.code,
                      sslReason(clientExpired ? SSL_R_CERTIFICATE_VERIFY_FAILED
                                              : SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED))
                << report.what;
            if (clientExpired) {
                EXPECT_NE(report.what.find("(certificate has expired)"), std::string::npos) << report.what;
            }
        }
        EXPECT_EQ(server.seen().resumed().size(), 2u);
    }

    // Calls more frequent than the lifetime: those that end before the first
    // full handshake's start plus the lifetime resume, a full handshake comes
    // by the first call that starts after its end plus the lifetime, and the
    // session it makes is resumed again.
    void lifetimeEndsTheSession()
    {
        const SessionBed bed(limit(), resumption());
        TestServer server(ONE_AT_A_TIME, bed.serverContext(), boost::posix_time::seconds(5));
        TestClient client(bed.clientContext());
        // OpenSSL ends a session from the server's cache of ids in whole
        // seconds, up to one after the lifetime.
        const auto granularity =
            limit() == Limit::serverLifetime && resumption() == Resumption::tls12SessionIds
                ? std::chrono::seconds(1)
                : std::chrono::seconds(0);
        struct Call
        {
            Clock::time_point start, end;
        };
        std::vector<Call> calls;
        std::size_t startedAfterTheLimit = 0;
        for (uint32_t vehicle = 1; startedAfterTheLimit < 3; ++vehicle) {
            if (vehicle > 1) {
                std::this_thread::sleep_for(BETWEEN_CALLS);
            }
            const auto start = Clock::now();
            expectAnswered(client.call(path(), server.port(), vehicle, BUDGET), vehicle);
            calls.push_back(Call{start, Clock::now()});
            if (start > calls.front().end + SHORT_LIFETIME + granularity) {
                ++startedAfterTheLimit;
            }
        }

        const auto resumed = server.seen().resumed();
        ASSERT_EQ(resumed.size(), calls.size());
        EXPECT_FALSE(resumed[0]);
        std::size_t firstFull = 0;
        std::size_t lastAllowed = 0;
        for (std::size_t i = 1; i < calls.size(); ++i) {
            if (calls[i].end < calls.front().start + SHORT_LIFETIME) {
                EXPECT_TRUE(resumed[i]) << "call " << i << " ended before the lifetime did";
            }
            if (!resumed[i] && firstFull == 0) {
                firstFull = i;
            }
            if (calls[i].start > calls.front().end + SHORT_LIFETIME + granularity && lastAllowed == 0) {
                lastAllowed = i;
            }
        }
        ASSERT_NE(firstFull, 0u) << "every one of " << calls.size() << " calls resumed";
        EXPECT_LE(firstFull, lastAllowed);
        ASSERT_LT(firstFull + 1, calls.size());
        EXPECT_TRUE(resumed[firstFull + 1]) << "the session of the new full handshake";
    }
};

TEST_P(TlsSessionLifetime, EndsTheSession)
{
    if (limit() == Limit::clientCertificate || limit() == Limit::serverCertificate) {
        certificateEndsTheSession();
    } else {
        lifetimeEndsTheSession();
    }
}

/// Every limit by every path over TLS 1.3; over TLS 1.2, whose sessions the
/// contexts judge the same way whichever path calls, by the blocking call.
std::vector<SessionCase> cases()
{
    std::vector<SessionCase> all;
    for (const auto limit :
         {Limit::clientCertificate, Limit::serverCertificate, Limit::serverLifetime, Limit::clientLifetime}) {
        for (const auto path : {ClientPath::blocking, ClientPath::blockingOnLoop, ClientPath::async}) {
            all.push_back(SessionCase{limit, Resumption::tls13, path});
        }
        for (const auto resumption : {Resumption::tls12Tickets, Resumption::tls12SessionIds}) {
            all.push_back(SessionCase{limit, resumption, ClientPath::blocking});
        }
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Limits,
                         TlsSessionLifetime,
                         testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<SessionCase>& info) {
                             return std::string(nameOf(info.param.limit)) + nameOf(info.param.resumption) +
                                    nameOf(info.param.path);
                         });

} // namespace
