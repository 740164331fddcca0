// The server and client across a real link between two network namespaces,
// with packets lost, partitioned or delayed, so that TCP's own timers (200 ms
// and more per retransmission) are in play. Each test prints its figures on a
// line that starts with "figures:".

#include "NetFaultRuns.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace netfault;
using namespace std::chrono_literals;
using testsupport::Clock;
using testsupport::eventually;
using testsupport::secondsSince;

// ---------------------------------------------------------------------------
// Partitions at each stage of a call

enum class Trigger
{
    BeforeTheCall,
    InTheRequestCallback
};

struct PartitionStage
{
    const char* name;
    std::vector<std::string> serverRules;
    std::vector<std::string> clientRules;
    Trigger trigger;
    bool requestArrives;
    std::size_t serverReports; // failures the server can see
};

const PartitionStage PARTITION_STAGES[] = {
    // The SYN is lost: the server never hears of the call.
    {"BeforeTheConnect", {"drop"}, {"drop"}, Trigger::BeforeTheCall, false, 0},
    // The handshake passes, nothing after it: the request never arrives and
    // the server's 3 s read runs out.
    {"AfterTheConnect",
     {"tcp flags & (psh | fin | rst) != 0 drop"},
     {"tcp flags & (syn | ack) != syn | ack drop"},
     Trigger::BeforeTheCall,
     false,
     1},
    // The request arrives and the link goes down while the callback runs. The
    // response then waits in the server's send buffer: TCP tells a server
    // that has written and closed nothing of its loss.
    {"AfterTheRequest", {"drop"}, {"drop"}, Trigger::InTheRequestCallback, true, 0},
    // Only the server's data segments are lost, everything else passes: the
    // server's close queues behind the missing bytes, so the client sees
    // neither.
    {"BeforeTheResponse", {}, {"tcp flags & psh != 0 drop"}, Trigger::BeforeTheCall, true, 0},
};

void PrintTo(const PartitionStage& stage, std::ostream* out)
{
    *out << stage.name;
}

class Partition : public NetFault, public ::testing::WithParamInterface<PartitionStage>
{};

TEST_P(Partition, CallEndsWithinItsBudgetAndTheServerServesOnAfterHealing)
{
    const auto& stage = GetParam();
    const auto budget = boost::posix_time::seconds(1);
    std::atomic<bool> cutDuringRequest{false};
    ServerHost serverHost(*bed, [&] {
        if (cutDuringRequest.exchange(false)) {
            bed->setRules(Host::Server, stage.serverRules);
            bed->setRules(Host::Client, stage.clientRules);
        }
    });
    ClientHost clientHost(*bed);
    ASSERT_TRUE(callOnce(clientHost, serverHost.port, 1, HEALTHY_BUDGET).answered);

    if (stage.trigger == Trigger::BeforeTheCall) {
        bed->setRules(Host::Server, stage.serverRules);
        bed->setRules(Host::Client, stage.clientRules);
    } else {
        cutDuringRequest = true;
    }
    const auto broken = callOnce(clientHost, serverHost.port, 2, budget);
    EXPECT_FALSE(broken.answered);
    EXPECT_EQ(broken.code, boost::asio::error::operation_aborted) << describe(broken.code);
    EXPECT_GE(broken.seconds, 0.9);
    EXPECT_LE(broken.seconds, 1 + SLACK_SECONDS);

    // A report the server can see comes within its 3 s read limit.
    eventually(
        [&] {
            return serverHost.reports().size() >= stage.serverReports;
        },
        8s);
    bed->heal();
    const auto next = callOnce(clientHost, serverHost.port, 3, HEALTHY_BUDGET);
    EXPECT_TRUE(next.answered) << describe(next.code);

    const auto reports = serverHost.reports();
    ASSERT_EQ(reports.size(), stage.serverReports);
    for (const auto& code : reports) {
        EXPECT_EQ(code, boost::asio::error::operation_aborted) << describe(code);
    }
    EXPECT_EQ(serverHost.requests(), stage.requestArrives ? 3 : 2);
    printFigures(std::string("partition ") + stage.name + ": call ended after " +
                 milliseconds(broken.seconds * 1000) + " with " + describe(broken.code) +
                 ", server reports " + std::to_string(reports.size()) + ", next call answered " +
                 (next.answered ? "yes" : "no"));
}

INSTANTIATE_TEST_SUITE_P(Stages, Partition, ::testing::ValuesIn(PARTITION_STAGES), [](const auto& info) {
    return std::string(info.param.name);
});

// ---------------------------------------------------------------------------
// Random loss, blocking calls from several threads

struct LossyLink
{
    const char* name;
    std::vector<std::string> serverRules; // what the server host loses
    std::vector<std::string> clientRules; // what the client host loses
};

const LossyLink LOSSY_LINKS[] = {
    {"OnePercent", {NetFaultBed::lossRule(1)}, {NetFaultBed::lossRule(1)}},
    {"FivePercent", {NetFaultBed::lossRule(5)}, {NetFaultBed::lossRule(5)}},
    {"FivePercentToTheServerOnly", {NetFaultBed::lossRule(5)}, {}},
    {"FivePercentToTheClientOnly", {}, {NetFaultBed::lossRule(5)}},
    // Connects that wait for TCP's 1 s SYN retransmission; two of them (3 s)
    // outlast the budget.
    {"TwentyPercentOfTheSyns", {"tcp flags & (syn | ack) == syn " + NetFaultBed::lossRule(20)}, {}},
};

void PrintTo(const LossyLink& link, std::ostream* out)
{
    *out << link.name;
}

class RandomLoss : public NetFault, public ::testing::WithParamInterface<LossyLink>
{};

TEST_P(RandomLoss, EveryCallEndsWithinItsBudgetAndTheServerAnswersAfterwards)
{
    const auto& link = GetParam();
    const auto budget = boost::posix_time::seconds(2);
    ServerHost serverHost(*bed);
    ClientHost clientHost(*bed);
    bed->setRules(Host::Server, link.serverRules);
    bed->setRules(Host::Client, link.clientRules);

    LossRun run;
    runCallers(*bed, run, 4, 40, 25s, [&](protocol::VehicleId vehicle) {
        Client client(clientHost.networking());
        return timedCall(client, serverHost.port, vehicle, budget);
    });
    bed->heal();
    EXPECT_TRUE(callOnce(clientHost, serverHost.port, 999, HEALTHY_BUDGET).answered);

    expectBoundedAndDocumented(run, 2.0);
    EXPECT_GT(run.answered, 0);
    for (const auto& code : serverHost.reports()) {
        EXPECT_TRUE(isLinkFailureCode(code)) << describe(code);
    }
    printFigures(std::string("loss ") + link.name + ", 4 threads, budget 2 s: " + run.summary() +
                 " server reports " + std::to_string(serverHost.reports().size()));
}

INSTANTIATE_TEST_SUITE_P(Links, RandomLoss, ::testing::ValuesIn(LOSSY_LINKS), [](const auto& info) {
    return std::string(info.param.name);
});

// ---------------------------------------------------------------------------
// Server modes under loss: 64 plain callers that block in the kernel and
// pause between exchanges, so that the servers are what is measured

constexpr int PLAIN_CALLERS = 64;
constexpr auto CALLER_PAUSE = 10ms;

struct ServerRun
{
    long exchanges = 0; // answered before the end of the run
    long failed = 0;
    double seconds = 0;
    double perSecond() const { return static_cast<double>(exchanges) / seconds; }
};

ServerRun driveCallers(NetFaultBed& bed, uint16_t port, std::chrono::seconds duration)
{
    std::atomic<long> exchanges{0};
    std::atomic<long> failed{0};
    const auto start = Clock::now();
    const auto deadline = start + duration;
    std::vector<std::thread> callers;
    for (int caller = 0; caller < PLAIN_CALLERS; ++caller) {
        callers.push_back(bed.threadOn(Host::Client, [&, caller] {
            for (uint32_t i = 1; Clock::now() < deadline; ++i) {
                // An exchange that ends after the run is not counted, so none
                // waits past it (a lost segment would hold it up to 3 s more).
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
                const bool answered = rawExchange(SERVER_ADDRESS,
                                                  port,
                                                  static_cast<uint32_t>(caller) << 20 | i,
                                                  std::clamp(left, 1ms, 3000ms));
                if (Clock::now() < deadline) {
                    ++(answered ? exchanges : failed);
                }
                std::this_thread::sleep_for(CALLER_PAUSE);
            }
        }));
    }
    for (auto& caller : callers) {
        caller.join();
    }
    ServerRun run;
    run.exchanges = exchanges;
    run.failed = failed;
    run.seconds = std::chrono::duration<double>(duration).count();
    return run;
}

/// The share of [start, start + duration] that the server spent between two
/// request callbacks more than 100 ms apart. An exchange on this link takes
/// well under a millisecond and 64 callers keep connections waiting, so such
/// a gap is the server waiting for a lost segment to be sent again.
double stuckShare(const std::vector<Clock::time_point>& times,
                  Clock::time_point start,
                  std::chrono::seconds duration)
{
    const auto end = start + duration;
    Clock::duration stuck{};
    auto previous = start;
    for (const auto& time : times) {
        const auto at = std::min(time, end);
        if (at - previous > 100ms) {
            stuck += at - previous;
        }
        previous = std::max(previous, at);
    }
    if (end - previous > 100ms) {
        stuck += end - previous;
    }
    return std::chrono::duration<double>(stuck) / std::chrono::duration<double>(duration);
}

std::string describeRun(const char* name, const ServerRun& run)
{
    char text[160];
    std::snprintf(text,
                  sizeof text,
                  "%s %.0f exchanges/s (%ld answered, %ld failed)",
                  name,
                  run.perSecond(),
                  run.exchanges,
                  run.failed);
    return text;
}

/// Runs the plain callers against a thread-per-connection server on the
/// server host.
ServerRun anchorRun(NetFaultBed& bed, std::chrono::seconds duration)
{
    auto anchor = bed.on(Host::Server, [] {
        return std::make_unique<ThreadPerConnectionServer>(SERVER_ADDRESS);
    });
    const auto run = driveCallers(bed, anchor->port(), duration);
    EXPECT_GT(anchor->answered(), 0);
    return run;
}

/// Runs the plain callers against `serverHost`; returns the run and its stuck share.
std::pair<ServerRun, double>
libraryRun(NetFaultBed& bed, ServerHost& serverHost, std::chrono::seconds duration)
{
    const auto start = Clock::now();
    const auto run = driveCallers(bed, serverHost.port, duration);
    return {run, stuckShare(serverHost.requestTimes(), start, duration)};
}

/// A server that overlaps up to 64 exchanges.
Server::Ptr makeOverlappingServer(networking::Networking& net)
{
    Server::Options options;
    options.maxConcurrentExchanges = 64;
    return Server::create(net, options);
}

class ServerModes : public NetFault, public ::testing::WithParamInterface<int>
{};

TEST_P(ServerModes, OneAtATimeAndOverlappingAgainstThreadPerConnectionUnderLoss)
{
    const int percent = GetParam();
    const auto duration = 4s;
    bed->randomLoss(percent);
    const auto anchor = anchorRun(*bed, duration);
    ServerHost oneAtATimeHost(*bed);
    const auto [oneAtATime, stuck] = libraryRun(*bed, oneAtATimeHost, duration);
    ServerHost overlappingHost(
        *bed, [] {}, makeOverlappingServer);
    const auto overlapping = libraryRun(*bed, overlappingHost, duration).first;

    bed->heal();
    expectServingAfterHealing({&oneAtATimeHost, &overlappingHost});
    EXPECT_GT(anchor.exchanges, 0);
    EXPECT_GT(oneAtATime.exchanges, 0);
    EXPECT_GT(overlapping.exchanges, 0);
    char ratios[160];
    std::snprintf(
        ratios,
        sizeof ratios,
        "; of thread-per-connection: one at a time %.2f (stuck %.0f%% of the run), 64 overlapping %.2f",
        oneAtATime.perSecond() / anchor.perSecond(),
        100 * stuck,
        overlapping.perSecond() / anchor.perSecond());
    printFigures("servers at " + std::to_string(percent) + "% loss, " + std::to_string(PLAIN_CALLERS) +
                 " plain callers: " + describeRun("thread-per-connection", anchor) + ", " +
                 describeRun("one at a time", oneAtATime) + ", " +
                 describeRun("64 overlapping", overlapping) + ratios);
}

INSTANTIATE_TEST_SUITE_P(Percent, ServerModes, ::testing::Values(1, 5), [](const auto& info) {
    return std::to_string(info.param) + "Percent";
});

// ---------------------------------------------------------------------------
// Delay: 20 ms each way, 5 ms jitter

TEST_F(NetFault, DelayedLinkKeepsBudgetsAndBothServersServe)
{
    if (!NetFaultBed::canDelay()) {
        skipOrFail("vde_switch or wirefilter is not installed");
        return;
    }
    bed->delay(20, 5);
    ServerHost serverHost(*bed);
    ClientHost clientHost(*bed);
    const double budget = 1.0;

    LossRun calls;
    runCallers(*bed, calls, 4, 10, 20s, [&](protocol::VehicleId vehicle) {
        Client client(clientHost.networking());
        return timedCall(client, serverHost.port, vehicle, boost::posix_time::seconds(1));
    });
    expectBoundedAndDocumented(calls, budget);
    EXPECT_EQ(calls.answered, 40);
    // A connect and an exchange: two round trips of about 40 ms each.
    EXPECT_GE(Latencies::quantileMs(calls.latencies.sorted(), 0.5), 60);

    const auto duration = 3s;
    const auto anchor = anchorRun(*bed, duration);
    const auto oneAtATime = libraryRun(*bed, serverHost, duration).first;
    ServerHost overlappingHost(
        *bed, [] {}, makeOverlappingServer);
    const auto overlapping = libraryRun(*bed, overlappingHost, duration).first;
    EXPECT_GT(oneAtATime.exchanges, 0);
    EXPECT_GT(overlapping.exchanges, 0);
    char ratios[96];
    std::snprintf(ratios,
                  sizeof ratios,
                  "; of thread-per-connection: one at a time %.2f, 64 overlapping %.2f",
                  oneAtATime.perSecond() / anchor.perSecond(),
                  overlapping.perSecond() / anchor.perSecond());
    printFigures("delay 20+-5 ms each way, 4 threads, budget 1 s: " + calls.summary() + " " +
                 std::to_string(PLAIN_CALLERS) +
                 " plain callers: " + describeRun("thread-per-connection", anchor) + ", " +
                 describeRun("one at a time", oneAtATime) + ", " +
                 describeRun("64 overlapping", overlapping) + ratios);
}

// ---------------------------------------------------------------------------
// Random loss, asynchronous calls kept in flight from one thread

class AsyncRandomLoss : public NetFault, public ::testing::WithParamInterface<int>
{};

TEST_P(AsyncRandomLoss, EveryCallInFlightEndsWithinItsBudget)
{
    const int percent = GetParam();
    const auto budget = boost::posix_time::seconds(2);
    ServerHost oneAtATimeHost(*bed);
    ServerHost overlappingHost(
        *bed, [] {}, makeOverlappingServer);
    bed->randomLoss(percent);

    LossRun fewInFlight;
    runAsyncCalls(*bed, fewInFlight, oneAtATimeHost.port, 4, 160, budget, 60s);
    LossRun manyInFlight;
    runAsyncCalls(*bed, manyInFlight, overlappingHost.port, 32, 320, budget, 60s);
    bed->heal();

    expectServingAfterHealing({&oneAtATimeHost, &overlappingHost});
    for (auto* run : {&fewInFlight, &manyInFlight}) {
        expectBoundedAndDocumented(*run, 2.0);
        EXPECT_GT(run->answered, 0);
    }
    printFigures("loss " + std::to_string(percent) +
                 "%, asynchronous from one thread, budget 2 s: 4 in flight, " + "one at a time: " +
                 fewInFlight.summary() + " 32 in flight, 64 overlapping: " + manyInFlight.summary());
}

INSTANTIATE_TEST_SUITE_P(Percent, AsyncRandomLoss, ::testing::Values(1, 5), [](const auto& info) {
    return std::to_string(info.param) + "Percent";
});

} // namespace
