// A TLS server that overlaps its exchanges, with hostile peers that open
// handshakes and stall them held open all along: each holds one exchange
// slot until the request timeout, which counts from the accept (a hello that
// trickles in a byte at a time does not push it back), and the good callers
// are served meanwhile. How fast they are served beside the flood is a
// benchmark figure, not checked here.
#include "HandshakeFloodPeers.hpp"
#include "TlsServiceSupport.hpp"

#include <boost/asio/error.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

constexpr std::size_t HOSTILE_PEERS = 16;
constexpr int CALLER_THREADS = 6; // two by each path
// Short, so that every hostile peer is dropped and comes back a few times in
// a run; longer than the trickle interval, so that a timeout that started
// again at each byte would never drop a slow hello.
const auto REQUEST_TIMEOUT = boost::posix_time::seconds(2);
constexpr double REQUEST_TIMEOUT_SECONDS = 2;
constexpr auto TRICKLE = 1s;
constexpr auto RUN = 6s;
// Below the request timeout: a good call that had to wait for a hostile
// peer's slot, or for a loop held by one, runs out.
const auto CALL_BUDGET = boost::posix_time::milliseconds(1900);
// Scheduling slack past a timeout on a slow, shared machine (sanitizers too).
constexpr double SLACK_SECONDS = 2.5;

/// Good calls from several threads by every path until the run is over;
/// counts those answered right and reports each one that was not.
struct GoodCallers
{
    std::atomic<long> answered{0};
    std::atomic<long> wrong{0};
    std::atomic<double> slowest{0};

    void run(uint16_t port, std::chrono::steady_clock::duration length)
    {
        const auto context = goodClientContext();
        const auto deadline = Clock::now() + length;
        std::vector<std::thread> threads;
        for (int t = 0; t < CALLER_THREADS; ++t) {
            threads.emplace_back([&, t] {
                const ClientPath paths[] = {
                    ClientPath::blocking, ClientPath::blockingOnLoop, ClientPath::async};
                const auto path = paths[t % 3];
                TestClient client(context);
                for (uint32_t i = 0; Clock::now() < deadline; ++i) {
                    const auto vehicle = static_cast<uint32_t>(t) * 10000 + i;
                    const auto outcome = client.call(path, port, vehicle, CALL_BUDGET);
                    note(outcome.seconds);
                    if (outcome.response && outcome.response->getPlatoonId() == vehicle * 7 + 1) {
                        ++answered;
                    } else {
                        ++wrong;
                        ADD_FAILURE() << nameOf(path) << " call " << vehicle << ": " << outcome;
                    }
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
    }

private:
    void note(double seconds)
    {
        double seen = slowest.load();
        while (seconds > seen && !slowest.compare_exchange_weak(seen, seconds)) {
        }
    }
};

/// The most exchanges the server had in progress at once while it runs.
class InProgressSampler
{
public:
    explicit InProgressSampler(const TestServer& server)
        : thread([this, &server] {
              while (!stopping) {
                  const auto now = server.statistics().inProgress;
                  most = std::max(most.load(), now);
                  std::this_thread::sleep_for(5ms);
              }
          })
    {}
    ~InProgressSampler() { stop(); }
    std::size_t stop()
    {
        stopping = true;
        if (thread.joinable()) {
            thread.join();
        }
        return most;
    }

private:
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> most{0};
    std::thread thread;
};

TEST(TlsHandshakeFlood, StalledHandshakesHoldOneSlotEachUntilTheRequestTimeoutAndGoodCallsAreServed)
{
    const ServerMode wide{"Concurrent64", 64};
    TestServer server(wide, tls::ServerContext::create(serverUsing(certificates().server)), REQUEST_TIMEOUT);

    HandshakeFlood flood(server.port(), HOSTILE_PEERS, TRICKLE);
    // Every hostile peer holds its slot before the good callers begin.
    ASSERT_TRUE(eventually([&] {
        return server.statistics().inProgress >= HOSTILE_PEERS;
    }));
    InProgressSampler sampler(server);
    GoodCallers callers;
    callers.run(server.port(), RUN);
    const auto mostInProgress = sampler.stop();
    // During the run only hostile peers fail, each at its request timeout.
    const auto reportsDuringRun = server.seen().reports();
    flood.stop();

    EXPECT_EQ(callers.wrong.load(), 0);
    EXPECT_GT(callers.answered.load(), 0);
    // A good caller holds at most three slots at once: its next calls may be
    // accepted before the server has closed its last ones (under TSan, with
    // the other suites running, one caller once held three).
    EXPECT_GE(mostInProgress, HOSTILE_PEERS);
    EXPECT_LE(mostInProgress, HOSTILE_PEERS + 3 * CALLER_THREADS);

    long droppedByServer = 0;
    for (const auto kind : {FloodKind::silent, FloodKind::recordHeader, FloodKind::slowHello}) {
        const auto figures = flood.figures(kind);
        droppedByServer += figures.dropped;
        SCOPED_TRACE(nameOf(kind));
        // Each peer of the kind was dropped at least once in the run, after
        // the request timeout and not much later.
        EXPECT_GE(figures.dropped, static_cast<long>(HOSTILE_PEERS / FLOOD_KINDS));
        EXPECT_GE(figures.shortestHold, 0.9 * REQUEST_TIMEOUT_SECONDS);
        EXPECT_LE(figures.longestHold, REQUEST_TIMEOUT_SECONDS + SLACK_SECONDS);
        if (kind == FloodKind::slowHello) {
            // More than one byte each: the trickle did run past a byte.
            EXPECT_GE(figures.bytesSent, 2 * figures.dropped);
        }
    }
    for (const auto& report : reportsDuringRun) {
        EXPECT_EQ(report.code, boost::asio::error::operation_aborted) << report.what;
    }

    // Once the last hostile peer has gone: every hostile connection failed,
    // with one report each, and every good one was answered.
    ASSERT_TRUE(eventually(
        [&] {
            const auto statistics = server.statistics();
            return statistics.inProgress == 0 && statistics.failed == server.seen().reports().size() &&
                   statistics.accepted == statistics.answered + statistics.failed + statistics.dropped;
        },
        20s));
    const auto statistics = server.statistics();
    EXPECT_EQ(statistics.answered, static_cast<std::uint64_t>(callers.answered.load()));
    EXPECT_EQ(statistics.failed, static_cast<std::uint64_t>(flood.connections()));
    EXPECT_EQ(statistics.dropped, 0u);
    EXPECT_EQ(statistics.acceptErrors, 0u);
    // Each drop a hostile peer saw was a timeout the server reported.
    const auto reports = server.seen().reports();
    const auto timeouts =
        std::count_if(reports.begin(), reports.end(), [](const ServerRecord::Report& report) {
            return report.code == boost::asio::error::operation_aborted;
        });
    EXPECT_GE(timeouts, droppedByServer);

    // The server serves on after the flood.
    TestClient after(goodClientContext());
    const auto outcome = after.call(ClientPath::blocking, server.port(), 77, boost::posix_time::seconds(10));
    ASSERT_TRUE(outcome.response) << outcome;
    EXPECT_EQ(outcome.response->getPlatoonId(), 77u * 7 + 1);

    std::printf("figures: %ld good calls answered in %.0f s (slowest %.1f ms), %zu in progress at most;",
                callers.answered.load(),
                std::chrono::duration<double>(RUN).count(),
                callers.slowest.load() * 1000,
                mostInProgress);
    for (const auto kind : {FloodKind::silent, FloodKind::recordHeader, FloodKind::slowHello}) {
        const auto figures = flood.figures(kind);
        std::printf(" %s: %ld connections, %ld dropped after %.2f-%.2f s;",
                    nameOf(kind),
                    figures.connections,
                    figures.dropped,
                    figures.shortestHold,
                    figures.longestHold);
    }
    std::printf("\n");
}

} // namespace
