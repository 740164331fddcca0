#ifndef NETWORKING_TESTS_NETFAULTRUNS_HPP
#define NETWORKING_TESTS_NETFAULTRUNS_HPP

// What the fault suites share: the fixture that makes a bed (or skips), runs
// of calls from several threads or kept in flight from one, and how their
// figures are summed up and printed on a line that starts with "figures:".

#include "NetFaultBed.hpp"
#include "NetFaultHosts.hpp"
#include "NetFaultPeers.hpp"

#include <networking/Tls.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace netfault {

using testsupport::Clock;
using testsupport::eventually;
using testsupport::secondsSince;

// Scheduling slack allowed past a budget on a slow, shared machine.
inline constexpr double SLACK_SECONDS = 1.5;
inline const auto HEALTHY_BUDGET = boost::posix_time::seconds(5);

inline void printFigures(const std::string& line)
{
    std::printf("figures: %s\n", line.c_str());
    std::fflush(stdout);
}

inline std::string describe(const error_code& code)
{
    return code.message();
}

inline std::string milliseconds(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", value);
    return text;
}

/// Skips the test, or fails it where NETWORKING_REQUIRE_NETNS is set (CI),
/// for a bed that cannot be made here: a missing tool is a failure there.
inline void skipOrFail(const std::string& why)
{
    if (std::getenv("NETWORKING_REQUIRE_NETNS") != nullptr) {
        FAIL() << "NETWORKING_REQUIRE_NETNS is set, but: " << why;
    }
    GTEST_SKIP() << why;
}

class NetFault : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string whyNot;
        bed = NetFaultBed::make(whyNot);
        if (!bed) {
            skipOrFail("no network namespaces here (" + whyNot + ")");
        }
    }

    /// After the link heals, every server answers a call, and what each
    /// reported during the faults carries only codes a broken link causes.
    void expectServingAfterHealing(std::initializer_list<ServerHost*> hosts)
    {
        ClientHost clientHost(*bed);
        for (auto* host : hosts) {
            EXPECT_TRUE(callOnce(clientHost, host->port, 999, HEALTHY_BUDGET).answered);
            for (const auto& code : host->reports()) {
                EXPECT_TRUE(isLinkFailureCode(code)) << describe(code);
            }
        }
    }

    /// One call from a thread on the client host; over TLS when `tls` is set.
    Outcome callOnce(ClientHost& clientHost,
                     uint16_t port,
                     protocol::VehicleId vehicle,
                     boost::posix_time::time_duration budget,
                     std::shared_ptr<const networking::tls::ClientContext> tls = nullptr)
    {
        return bed->on(Host::Client, [&] {
            Client client(clientHost.networking(), tls);
            return timedCall(client, port, vehicle, budget);
        });
    }

    std::unique_ptr<NetFaultBed> bed;
};

/// Calls from `threads` threads on the client host, each at most `callsEach`
/// times and until `limit` has passed, and what became of them.
struct LossRun
{
    Latencies latencies;
    std::atomic<int> answered{0};
    std::mutex mutex;
    std::map<std::string, int> failures;
    double seconds = 0;
    double slowest = 0;
    // The codes a failed call may carry; any other is counted as undocumented.
    std::function<bool(const error_code&)> documented = isLinkFailureCode;

    void add(const Outcome& outcome)
    {
        latencies.add(outcome.seconds);
        std::lock_guard<std::mutex> lock(mutex);
        slowest = std::max(slowest, outcome.seconds);
        if (outcome.answered) {
            ++answered;
        } else if (outcome.budgetUsedUp) {
            ++failures["budget used up between steps"];
        } else if (documented(outcome.code)) {
            ++failures[describe(outcome.code)];
        } else {
            ++failures["undocumented: " + describe(outcome.code)];
        }
    }

    std::string summary()
    {
        const auto values = latencies.sorted();
        std::string text = std::to_string(values.size()) + " calls, " + std::to_string(answered.load()) +
                           " answered, " + std::to_string(static_cast<int>(values.size() / seconds)) +
                           " calls/s, p50 " + milliseconds(Latencies::quantileMs(values, 0.5)) + ", p99 " +
                           milliseconds(Latencies::quantileMs(values, 0.99)) + ", max " +
                           milliseconds(Latencies::quantileMs(values, 1.0)) + "; failures:";
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& [what, count] : failures) {
            text += " " + what + " " + std::to_string(count) + ";";
        }
        return failures.empty() ? text + " none;" : text;
    }
};

template <typename Call>
inline void
runCallers(NetFaultBed& bed, LossRun& run, int threads, int callsEach, std::chrono::seconds limit, Call call)
{
    const auto start = Clock::now();
    const auto deadline = start + limit;
    std::vector<std::thread> callers;
    for (int thread = 0; thread < threads; ++thread) {
        callers.push_back(bed.threadOn(Host::Client, [&, thread] {
            for (int i = 0; i < callsEach && Clock::now() < deadline; ++i) {
                run.add(call(static_cast<protocol::VehicleId>(thread * 100000 + i + 1)));
            }
        }));
    }
    for (auto& caller : callers) {
        caller.join();
    }
    run.seconds = secondsSince(start);
}

inline void expectBoundedAndDocumented(LossRun& run, double budgetSeconds)
{
    EXPECT_LE(run.slowest, budgetSeconds + SLACK_SECONDS);
    std::lock_guard<std::mutex> lock(run.mutex);
    for (const auto& [what, count] : run.failures) {
        EXPECT_EQ(what.rfind("undocumented", 0), std::string::npos) << what << " x" << count;
    }
}

/// `total` asynchronous calls, `inFlight` at a time, all started on the
/// client's loop thread except the first `inFlight`, started from one thread
/// on the client host. Every call must complete within `limit`. Over TLS
/// when `tls` is set.
inline void runAsyncCalls(NetFaultBed& bed,
                          LossRun& run,
                          uint16_t port,
                          int inFlight,
                          int total,
                          boost::posix_time::time_duration budget,
                          std::chrono::seconds limit,
                          std::shared_ptr<const networking::tls::ClientContext> tls = nullptr)
{
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    std::function<void()> startOne;
    // Declared last, so that it goes first: its loop's handlers refer to the above.
    ClientHost clientHost(bed);
    Client client(clientHost.networking(), std::move(tls));
    startOne = [&] {
        const auto vehicle = static_cast<protocol::VehicleId>(++started);
        if (vehicle > static_cast<protocol::VehicleId>(total)) {
            return;
        }
        const auto begin = Clock::now();
        client.asyncCall(SERVER_ADDRESS,
                         port,
                         Message::followerRequest(vehicle),
                         budget,
                         [&, begin, vehicle](const error_code& code, const Message& response) {
                             Outcome outcome;
                             outcome.seconds = secondsSince(begin);
                             outcome.code = code;
                             outcome.answered =
                                 !code && response.getVehicleId() == vehicle &&
                                 response.getMessageType() == protocol::messageTypes::ACCEPT_RESPONSE;
                             run.add(outcome);
                             ++finished;
                             startOne();
                         });
    };
    const auto start = Clock::now();
    bed.on(Host::Client, [&] {
        for (int i = 0; i < inFlight; ++i) {
            startOne();
        }
    });
    EXPECT_TRUE(eventually(
        [&] {
            return finished == total;
        },
        limit))
        << finished << " of " << total << " ended";
    run.seconds = secondsSince(start);
}

} // namespace netfault

#endif
