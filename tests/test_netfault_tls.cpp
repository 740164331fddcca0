// TLS across the real link between two network namespaces: calls under
// random loss against a server that overlaps 64 exchanges, and a partition
// in the middle of a handshake. The handshake adds round trips in which a
// lost segment waits for TCP to send it again, all inside the call's budget.
// Each test prints its figures on a line that starts with "figures:".

#include "NetFaultCertificates.hpp"
#include "NetFaultRuns.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace netfault;
using namespace std::chrono_literals;

/// A TLS server that overlaps up to 64 exchanges, with the default timeouts.
Server::Ptr makeTlsServer(networking::Networking& net)
{
    Server::Options options;
    options.maxConcurrentExchanges = 64;
    options.tls = TlsContexts::get().server;
    return Server::create(net, options);
}

class TlsNetFault : public NetFault
{
protected:
    Outcome callOverTls(ClientHost& clientHost,
                        uint16_t port,
                        protocol::VehicleId vehicle,
                        boost::posix_time::time_duration budget)
    {
        return callOnce(clientHost, port, vehicle, budget, TlsContexts::get().client);
    }
};

// ---------------------------------------------------------------------------
// 1% loss both ways, blocking calls from 16 threads and 32 asynchronous calls
// in flight from one

TEST_F(TlsNetFault, OnePercentLossEveryCallEndsWithinItsBudgetAndTheServerAnswersAfterwards)
{
    const auto budget = boost::posix_time::seconds(2);
    ServerHost serverHost(
        *bed, [] {}, makeTlsServer);
    ClientHost clientHost(*bed);
    ASSERT_TRUE(callOverTls(clientHost, serverHost.port, 1, HEALTHY_BUDGET).answered);
    bed->randomLoss(1);

    LossRun blocking;
    blocking.documented = isTlsLinkFailureCode;
    runCallers(*bed, blocking, 16, 20, 40s, [&](protocol::VehicleId vehicle) {
        Client client(clientHost.networking(), TlsContexts::get().client);
        return timedCall(client, serverHost.port, vehicle, budget);
    });
    LossRun async;
    async.documented = isTlsLinkFailureCode;
    runAsyncCalls(*bed, async, serverHost.port, 32, 320, budget, 60s, TlsContexts::get().client);
    bed->heal();

    const auto after = callOverTls(clientHost, serverHost.port, 999, HEALTHY_BUDGET);
    EXPECT_TRUE(after.answered) << describe(after.code);
    for (auto* run : {&blocking, &async}) {
        expectBoundedAndDocumented(*run, 2.0);
        EXPECT_GT(run->answered, 0);
    }
    const auto reports = serverHost.reports();
    for (const auto& code : reports) {
        EXPECT_TRUE(isTlsLinkFailureCode(code)) << describe(code);
    }
    printFigures("TLS, loss 1%, 64 overlapping, budget 2 s: 16 blocking threads: " + blocking.summary() +
                 " 32 asynchronous in flight: " + async.summary() + " server reports " +
                 std::to_string(reports.size()));
}

// ---------------------------------------------------------------------------
// A partition in the middle of a handshake

struct HandshakeCut
{
    const char* name;
    std::vector<std::string> serverRules;
    std::vector<std::string> clientRules;
    bool reportIsTimeout; // the server's report is its own request timeout
};

const HandshakeCut HANDSHAKE_CUTS[] = {
    // The TCP handshake passes, nothing after it: the ClientHello never
    // arrives, nor the client's close; the server's 3 s request timeout ends it.
    {"HelloLost",
     {"tcp flags & (psh | fin | rst) != 0 drop"},
     {"tcp flags & (syn | ack) != syn | ack drop"},
     true},
    // The hello arrives; the server's flight is lost on its way back. The
    // client gives up at its budget and closes, which the server sees in its
    // handshake.
    {"ServerFlightLost", {}, {"tcp flags & psh != 0 drop"}, false},
};

void PrintTo(const HandshakeCut& cut, std::ostream* out)
{
    *out << cut.name;
}

class TlsPartition : public TlsNetFault, public ::testing::WithParamInterface<HandshakeCut>
{};

TEST_P(TlsPartition, CallEndsWithinItsBudgetAndTheNextAfterHealingIsAnswered)
{
    const auto& cut = GetParam();
    ServerHost serverHost(
        *bed, [] {}, makeTlsServer);
    ClientHost clientHost(*bed);
    ASSERT_TRUE(callOverTls(clientHost, serverHost.port, 1, HEALTHY_BUDGET).answered);

    bed->setRules(Host::Server, cut.serverRules);
    bed->setRules(Host::Client, cut.clientRules);
    const auto broken = callOverTls(clientHost, serverHost.port, 2, boost::posix_time::seconds(1));
    EXPECT_FALSE(broken.answered);
    EXPECT_EQ(broken.code, boost::asio::error::operation_aborted) << describe(broken.code);
    EXPECT_GE(broken.seconds, 0.9);
    EXPECT_LE(broken.seconds, 1 + SLACK_SECONDS);

    // The server's one report comes within its 3 s request timeout.
    EXPECT_TRUE(eventually(
        [&] {
            return !serverHost.reports().empty();
        },
        8s));
    bed->heal();
    const auto next = callOverTls(clientHost, serverHost.port, 3, HEALTHY_BUDGET);
    EXPECT_TRUE(next.answered) << describe(next.code);

    const auto reports = serverHost.reports();
    ASSERT_EQ(reports.size(), 1u);
    if (cut.reportIsTimeout) {
        EXPECT_EQ(reports[0], boost::asio::error::operation_aborted) << describe(reports[0]);
    } else {
        EXPECT_TRUE(isTlsLinkFailureCode(reports[0])) << describe(reports[0]);
    }
    // Neither the broken call's request nor any other reached the callback.
    EXPECT_EQ(serverHost.requests(), 2);
    printFigures(std::string("TLS partition ") + cut.name + ": call ended after " +
                 milliseconds(broken.seconds * 1000) + " with " + describe(broken.code) + ", server report " +
                 describe(reports[0]) + ", next call answered " + (next.answered ? "yes" : "no"));
}

INSTANTIATE_TEST_SUITE_P(Cuts, TlsPartition, ::testing::ValuesIn(HANDSHAKE_CUTS), [](const auto& info) {
    return std::string(info.param.name);
});

} // namespace
