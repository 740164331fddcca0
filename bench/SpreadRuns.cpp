/*
 * Measures how evenly one client spreads its calls over several servers, what that costs against a
 * single server, and how soon the rate returns when one server goes away. Every round makes four
 * runs with runCallers, which starts the caller threads, may stop a server midway, and turns the
 * counts into a SpreadRun. The servers run in the same process and count their own answers, from
 * which the shares come; the client side counts successes and failures. The section prints medians
 * over the rounds and verdicts, but its return value rests on failed calls alone.
 */
#include "SpreadRuns.hpp"

#include "PlatoonCreateNetworkMessage.hpp"
#include "PlatoonCreateNetworkService.hpp"

#include <networking/Networking.hpp>
#include <networking/ServiceClient.hpp>
#include <networking/ServiceServer.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace bench {
namespace {

using Message = protocol::PlatoonCreateNetworkMessage;
using Service = protocol::PlatoonCreateNetworkService;
using Client = networking::service::Client<Service>;
using Server = networking::service::Server<Service>;
using Endpoint = boost::asio::ip::tcp::endpoint;
using Clock = std::chrono::steady_clock;

constexpr int CALLERS = 16;
constexpr auto BUCKET = std::chrono::milliseconds(100);

/// A kept-connection server on a loop of its own (that sleeps when idle),
/// counting what it answers.
class CountingServer
{
public:
    // Port 0 lets the system choose a free port, so the endpoint can be built only after
    // advertiseService. The handler keeps `this`, so the object must stay where it is.
    CountingServer()
    {
        Server::Options options;
        options.keepConnections = true;
        server = Server::create(net, options);
        server->advertiseService("127.0.0.1", 0, [this](const Server::Endpoint&, const Message& request) {
            answered.fetch_add(1, std::memory_order_relaxed);
            return Message::acceptResponse(request.getVehicleId(), 1);
        });
        endpoint = Endpoint(boost::asio::ip::make_address("127.0.0.1"), server->localEndpoint().port());
    }
    ~CountingServer() { stop(); }

    // May be called twice: runCallers stops a server midway and the destructor calls it again,
    // when the empty pointer makes it do nothing.
    void stop()
    {
        if (server) {
            server->stop();
            server.reset();
        }
    }

    Endpoint endpoint;
    std::atomic<std::uint64_t> answered{0};

private:
    // Declared before the server that is created on it, so destroyed after it.
    networking::Networking net{networking::WaitPolicy::backoff};
    Server::Ptr server;
};

struct SpreadRun
{
    const char* name;
    double seconds = 0;
    std::uint64_t calls = 0; // answered
    std::uint64_t failed = 0;
    // In the order the servers were passed, counted by the servers themselves. The sum can differ
    // from calls, as an answer may be counted there and still fail to reach the caller.
    std::vector<std::uint64_t> shares;  // answered by each server
    std::vector<std::uint64_t> buckets; // answered per BUCKET
    double stoppedAt = -1;              // seconds into the run; -1: none stopped
    std::uint64_t opened = 0;           // connections the client opened
    std::uint64_t retried = 0;

    double rate() const { return seconds > 0 ? static_cast<double>(calls) / seconds : 0; }
};

/// CALLERS threads calling `endpoints` for `length`; `stopOne` (if any) is
/// stopped a third of the way through.
SpreadRun runCallers(const char* name,
                     networking::Networking& net,
                     bool spread,
                     std::vector<CountingServer*> servers,
                     Clock::duration length,
                     CountingServer* stopOne)
{
    Client::Options options;
    options.keepConnections = true;
    options.spreadCalls = spread;
    options.connectTimeout = boost::posix_time::milliseconds(200);
    // A new client for each run, so that no connection is carried over and its statistics cover
    // this run alone.
    Client client(net, options);
    std::vector<Endpoint> endpoints;
    std::vector<std::uint64_t> before;
    for (const auto* server : servers) {
        endpoints.push_back(server->endpoint);
        // The first three kinds of a round share servers, so the counts go on growing: a server at
        // 5000 before and 9000 after has a share of 4000 in this run.
        before.push_back(server->answered.load());
    }
    // Wraps known endpoints in a resolver's result, without a lookup, since the call takes an
    // iterator into such a list.
    const auto list = Client::Resolver::results_type::create(endpoints.begin(), endpoints.end(), "", "");
    // 3 s make 30 buckets and two more. A call may end well after the run's length, as its timeout
    // is 2 s, and the last bucket collects whatever ends beyond the others.
    const std::size_t bucketCount = static_cast<std::size_t>(length / BUCKET) + 2;
    std::vector<std::atomic<std::uint64_t>> buckets(bucketCount);
    std::atomic<std::uint64_t> failed{0};
    std::atomic<bool> stopping{false};
    const auto start = Clock::now();
    std::vector<std::thread> callers;
    for (int caller = 0; caller < CALLERS; ++caller) {
        callers.emplace_back([&, caller] {
            const Client::EndpointIterator first = list.begin();
            const auto request = Message::followerRequest(static_cast<protocol::VehicleId>(caller + 1));
            // Read between calls only, so a call under way still ends and is counted.
            while (!stopping.load(std::memory_order_relaxed)) {
                try {
                    client.call(first, request, boost::posix_time::seconds(2));
                    // Counted by the time it ended; a call that throws goes to failed and into no
                    // bucket.
                    const auto at = static_cast<std::size_t>((Clock::now() - start) / BUCKET);
                    buckets[std::min(at, bucketCount - 1)].fetch_add(1, std::memory_order_relaxed);
                } catch (const std::exception&) {
                    failed.fetch_add(1, std::memory_order_relaxed);
                }
            }
        });
    }
    SpreadRun run;
    run.name = name;
    if (stopOne) {
        std::this_thread::sleep_for(length / 3);
        // Noted before stop(), so whatever time stop() itself takes is part of the recovery.
        run.stoppedAt = std::chrono::duration<double>(Clock::now() - start).count();
        stopOne->stop();
        std::this_thread::sleep_until(start + length);
    } else {
        std::this_thread::sleep_for(length);
    }
    stopping = true;
    // The threads hold references to the locals above, and the counts are final only after the
    // joins.
    for (auto& thread : callers) {
        thread.join();
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto kept = client.statistics();
    run.opened = kept.opened;
    run.retried = kept.retried;
    run.failed = failed.load();
    for (std::size_t i = 0; i < servers.size(); ++i) {
        run.shares.push_back(servers[i]->answered.load() - before[i]);
    }
    for (const auto& bucket : buckets) {
        run.buckets.push_back(bucket.load());
        run.calls += run.buckets.back();
    }
    return run;
}

/// Seconds from the stop to the first 200 ms that ran at `fraction` of
/// `rate` or faster; -1 when none did.
double recoveryAfterStop(const SpreadRun& run, double rate, double fraction)
{
    const double bucketSeconds = std::chrono::duration<double>(BUCKET).count();
    // Starts at the first bucket wholly after the stop: stopped at 1.02 s, that is bucket 11.
    const auto firstAfter = static_cast<std::size_t>(run.stoppedAt / bucketSeconds) + 1;
    // The last bucket holds the calls that ended after the run: not a whole one.
    for (std::size_t i = firstAfter; i + 2 < run.buckets.size(); ++i) {
        const double windowRate =
            static_cast<double>(run.buckets[i] + run.buckets[i + 1]) / (2 * bucketSeconds);
        if (windowRate >= fraction * rate) {
            // Counts to the start of the window: one at bucket 14 gives 1.4 - 1.02 = 0.38 s.
            return static_cast<double>(i) * bucketSeconds - run.stoppedAt;
        }
    }
    return -1;
}

// Three servers with 300, 300 and 400 answers give "0.300 / 0.300 / 0.400"; without answers each
// is 0.000.
std::string sharesOf(const SpreadRun& run)
{
    std::uint64_t total = 0;
    for (const auto share : run.shares) {
        total += share;
    }
    std::string text;
    for (const auto share : run.shares) {
        char part[32];
        std::snprintf(part,
                      sizeof part,
                      "%s%.3f",
                      text.empty() ? "" : " / ",
                      total ? static_cast<double>(share) / static_cast<double>(total) : 0.0);
        text += part;
    }
    return text;
}

const char* verdict(bool met)
{
    return met ? "met" : "NOT met";
}

/// The run of `runs` whose rate is the median.
SpreadRun median(std::vector<SpreadRun> runs)
{
    std::sort(runs.begin(), runs.end(), [](const SpreadRun& left, const SpreadRun& right) {
        return left.rate() < right.rate();
    });
    // Needs at least one run. Of three it takes the middle one, and it returns a whole run, so
    // that the figures in a table row belong together.
    return runs[runs.size() / 2];
}

/// Calls/s of the whole buckets from `from` to `to` seconds into the run.
double rateBetween(const SpreadRun& run, double from, double to)
{
    const double bucketSeconds = std::chrono::duration<double>(BUCKET).count();
    std::uint64_t calls = 0;
    std::size_t counted = 0;
    // The last bucket holds the calls that ended after the run: not a whole one.
    for (std::size_t i = static_cast<std::size_t>(from / bucketSeconds) + 1; i + 1 < run.buckets.size();
         ++i) {
        // Only buckets that end by `to` count. From 0 to 1.02 s, buckets 1 to 9 are summed and
        // divided by 0.9 s; bucket 0 is left out too, since the loop starts one past the bucket of
        // `from`.
        if (static_cast<double>(i + 1) * bucketSeconds > to) {
            break;
        }
        calls += run.buckets[i];
        ++counted;
    }
    return counted ? static_cast<double>(calls) / (static_cast<double>(counted) * bucketSeconds) : 0;
}

} // namespace

std::uint64_t runSpreadSection(const Options& options)
{
    const Clock::duration length = options.smoke ? std::chrono::milliseconds(600) : std::chrono::seconds(3);
    const int rounds = options.smoke ? 1 : 3;
    // Under the backoff policy: 16 callers spinning beside three server
    // loops on a shared machine would measure the cores, not the spreading.
    networking::Networking net{networking::WaitPolicy::backoff};
    // Round by round, so that each kind of run sees the same machine load.
    std::vector<std::vector<SpreadRun>> byKind(4);
    for (int round = 0; round < rounds; ++round) {
        {
            // One trio for the first three kinds; the closing brace stops it before the next three
            // start, so its loops do not run beside the last kind.
            CountingServer one;
            CountingServer two;
            CountingServer three;
            byKind[0].push_back(runCallers("one server, spreading off", net, false, {&one}, length, nullptr));
            byKind[1].push_back(runCallers("spreading over two", net, true, {&one, &two}, length, nullptr));
            byKind[2].push_back(
                runCallers("spreading over three", net, true, {&one, &two, &three}, length, nullptr));
        }
        // A stopped server is not started again, so this kind has servers of its own in every
        // round.
        CountingServer one;
        CountingServer two;
        CountingServer three;
        byKind[3].push_back(
            runCallers("over three, the second stopped", net, true, {&one, &two, &three}, length, &two));
    }
    std::uint64_t stoppedFailed = 0;
    std::uint64_t otherFailed = 0;
    for (std::size_t kind = 0; kind < byKind.size(); ++kind) {
        for (const auto& run : byKind[kind]) {
            (kind == 3 ? stoppedFailed : otherFailed) += run.failed;
        }
    }
    const SpreadRun single = median(byKind[0]);
    const SpreadRun twoRate = median(byKind[1]);
    const SpreadRun healthy = median(byKind[2]);
    const SpreadRun stopped = median(byKind[3]);
    std::vector<double> recoveries;
    for (const auto& run : byKind[3]) {
        // Held against the rate over two servers, as two are what remains after the stop. Each
        // round gives its own recovery, and the median is taken of these, not read from the median
        // run.
        recoveries.push_back(recoveryAfterStop(run, twoRate.rate(), 0.9));
    }
    std::sort(recoveries.begin(), recoveries.end());
    const double recovery = recoveries[recoveries.size() / 2];

    std::printf("\n## Spreading calls over three servers (16 callers, kept connections, endpoint list)\n\n");
    std::printf("Median of %d rounds of %.1f s each; every Networking under the backoff policy.\n\n",
                rounds,
                std::chrono::duration<double>(length).count());
    std::printf("| Run | calls/s | shares | failed | opened | retried |\n| --- | ---: | --- | ---: | ---: | "
                "---: |\n");
    for (const auto* run : {&single, &twoRate, &healthy, &stopped}) {
        std::printf("| %s | %.0f | %s | %llu | %llu | %llu |\n",
                    run->name,
                    run->rate(),
                    sharesOf(*run).c_str(),
                    static_cast<unsigned long long>(run->failed),
                    static_cast<unsigned long long>(run->opened),
                    static_cast<unsigned long long>(run->retried));
    }
    std::printf(
        "\nWith the second stopped (at %.2f s): %.0f calls/s before the stop, %.0f from 1 s after it on.\n",
        stopped.stoppedAt,
        rateBetween(stopped, 0, stopped.stoppedAt),
        rateBetween(stopped, stopped.stoppedAt + 1.0, stopped.seconds));

    const double ratio = single.rate() > 0 ? healthy.rate() / single.rate() : 0;
    std::uint64_t total = 0;
    for (const auto share : healthy.shares) {
        total += share;
    }
    // Starting values that the first share replaces. Without any answers the smallest ends at 0,
    // which misses the target.
    double smallest = 1;
    double largest = 0;
    for (const auto share : healthy.shares) {
        const double fraction = total ? static_cast<double>(share) / static_cast<double>(total) : 0;
        smallest = std::min(smallest, fraction);
        largest = std::max(largest, fraction);
    }
    // Each caller has one call under way at a time, so one stop can catch at most 16; three rounds
    // make 48.
    const auto inFlight = static_cast<std::uint64_t>(CALLERS) * static_cast<std::uint64_t>(rounds);
    std::printf("\nTargets:\n\n");
    std::printf("- spreading over three / one server: %.2f (>= 0.9: %s)\n", ratio, verdict(ratio >= 0.9));
    std::printf("- each server's share: %.3f to %.3f (0.25 to 0.45: %s)\n",
                smallest,
                largest,
                verdict(smallest >= 0.25 && largest <= 0.45));
    std::printf(
        "- back to 0.9 of the two-server rate (%.0f calls/s) %.2f s after the stop, median of the rounds "
        "(within 1 s: %s; -1: not within the run)\n",
        twoRate.rate(),
        recovery,
        verdict(recovery >= 0 && recovery <= 1.0));
    std::printf(
        "- calls failed with one stopped: %llu in %d rounds (in flight on it: at most %llu); in the other "
        "runs: %llu\n",
        static_cast<unsigned long long>(stoppedFailed),
        rounds,
        static_cast<unsigned long long>(inFlight),
        static_cast<unsigned long long>(otherFailed));
    // Failures up to that bound are accepted: 50 with a server stopped return 2, 48 return 0,
    // while every failure in the other runs counts. Missed targets are only printed.
    return otherFailed + (stoppedFailed > inFlight ? stoppedFailed - inFlight : 0);
}

} // namespace bench
