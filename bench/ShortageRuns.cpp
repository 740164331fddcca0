/*
 * Starves a server of file descriptors while another process keeps calling it, then works out the
 * CPU used meanwhile and how fast calls came back. runShortage is the parent's side: it owns the
 * server, starts the callers, holds an Exhaustion for the length of the shortage and reads the
 * callers' counts afterwards. runShortageCallers is the child's side and only counts. The two
 * agree on a start time on the monotonic clock, handed over as an argument, so the parent can turn
 * its own shortage times into positions in the child's buckets.
 */
#include "ShortageRuns.hpp"

#include "ChildProcess.hpp"
#include "Measurement.hpp"
#include "RawPeers.hpp"
#include "Report.hpp"
#include "Wire.hpp"

#include "PlatoonCreateNetworkService.hpp"

#include <networking/Networking.hpp>
#include <networking/ServiceServer.hpp>

#include <boost/system/system_error.hpp>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace bench {
namespace {

using Server = networking::service::Server<protocol::PlatoonCreateNetworkService>;
using namespace std::chrono_literals;

constexpr int CALLERS = 4;
constexpr auto BUCKET = 10ms;
constexpr auto BEFORE = 1500ms;   // from the callers' start to the shortage
constexpr auto SHORTAGE = 2000ms; // as the targets say
constexpr auto AFTER = 2000ms;

// CLOCK_MONOTONIC reads alike in all processes of one machine, which lets parent and child compare
// these values, and setting the wall clock does not move it.
std::int64_t monotonicNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Sleeps to an absolute time, so after a signal the call is repeated with the same deadline and
// does not drift. clock_nanosleep returns the error number itself instead of setting errno. A time
// already past returns at once.
void sleepUntilNs(std::int64_t at)
{
    const timespec until{time_t(at / 1000000000), long(at % 1000000000)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

/// Every descriptor the process may still open, taken with dup()s under a
/// lowered soft limit, and the ones the server frees as its exchanges end,
/// until its accept fails.
class Exhaustion
{
public:
    explicit Exhaustion(const Server& server)
    {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        // dup() gives the lowest free number, and the limit bounds descriptor numbers, not how
        // many are open. With 12 as the lowest free, the limit becomes 28 and at most the numbers
        // 12 to 27 can still be handed out.
        const int lowestFree = ::dup(0);
        ::close(lowestFree);
        rlimit tight = saved;
        tight.rlim_cur = rlim_t(lowestFree + 16);
        ::setrlimit(RLIMIT_NOFILE, &tight);
        const auto errorsBefore = server.statistics().acceptErrors;
        const auto giveUp = std::chrono::steady_clock::now() + 1s;
        // One fill is not enough, because exchanges in progress give descriptors back as they end;
        // the dup()s go on until the server counts a new accept error. Without one the loop gives
        // up after a second.
        while (server.statistics().acceptErrors == errorsBefore && std::chrono::steady_clock::now() < giveUp) {
            for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) {
                fillers.push_back(fd);
            }
        }
    }

    // A copy would close the same descriptor numbers a second time.
    Exhaustion(const Exhaustion&) = delete;
    Exhaustion& operator=(const Exhaustion&) = delete;

    ~Exhaustion()
    {
        for (const int fd : fillers) {
            ::close(fd);
        }
        ::setrlimit(RLIMIT_NOFILE, &saved);
    }

private:
    rlimit saved{};
    std::vector<int> fillers;
};

struct Timeline
{
    std::vector<std::uint64_t> buckets; // completed calls per BUCKET from the start
    std::uint64_t failures = 0;

    // Both ends are relative to the callers' start. Times round down to a bucket, so 1503 ms to
    // 2503 ms sums buckets 150 to 249 and divides by 1 s. Buckets past the end count as no calls.
    double callsPerSecond(std::chrono::nanoseconds from, std::chrono::nanoseconds to) const
    {
        std::uint64_t calls = 0;
        for (auto at = from; at < to; at += BUCKET) {
            const auto index = std::size_t(at / BUCKET);
            calls += index < buckets.size() ? buckets[index] : 0;
        }
        return double(calls) / std::chrono::duration<double>(to - from).count();
    }
};

// Line breaks are skipped like spaces, so only its position tells the last number, the failures,
// from the buckets: "3 5 0" and then "2" give buckets 3, 5, 0 and 2 failures.
Timeline readTimeline(FILE* from)
{
    Timeline timeline;
    std::vector<unsigned long long> values;
    unsigned long long value = 0;
    while (std::fscanf(from, "%llu", &value) == 1) {
        values.push_back(value);
    }
    if (values.empty()) {
        throw std::runtime_error("the shortage callers printed nothing");
    }
    timeline.failures = values.back();
    timeline.buckets.assign(values.begin(), values.end() - 1);
    return timeline;
}

} // namespace

int runShortageCallers(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "%s PORT START_NS SECONDS\n", SHORTAGE_CALLERS_FLAG);
        return 2;
    }
    const auto port = std::uint16_t(std::atoi(argv[0]));
    const std::int64_t start = std::atoll(argv[1]);
    const std::int64_t end = start + std::int64_t(std::atof(argv[2]) * 1e9);
    // One bucket more than the whole ones, for a remainder: 5.5 s give 551. Atomics cannot be
    // moved, so the vector gets its final size here.
    std::vector<std::atomic<std::uint64_t>> buckets(std::size_t((end - start) / BUCKET.count() / 1000000 + 1));
    std::atomic<std::uint64_t> failures{0};
    sleepUntilNs(start);
    std::vector<std::thread> callers;
    for (int t = 0; t < CALLERS; ++t) {
        callers.emplace_back([&, t] {
            for (protocol::VehicleId id = protocol::VehicleId(t);; id += CALLERS) {
                const bool ok = rawCall(port, id);
                const auto now = monotonicNs();
                // A call that ends at or past the end is dropped, failed or not, which also keeps
                // the index below within the vector.
                if (now >= end) {
                    return;
                }
                if (!ok) {
                    ++failures;
                }
                ++buckets[std::size_t((now - start) / (BUCKET.count() * 1000000))];
            }
        });
    }
    for (auto& caller : callers) {
        caller.join();
    }
    for (const auto& bucket : buckets) {
        std::printf("%llu ", static_cast<unsigned long long>(bucket.load()));
    }
    std::printf("\n%llu\n", static_cast<unsigned long long>(failures.load()));
    return 0;
}

std::uint64_t runShortage(const Options& options)
{
    const auto shortage = options.smoke ? 300ms : SHORTAGE;
    std::atomic<std::uint64_t> reports{0};
    networking::Networking net(options.policies.front());
    auto server = Server::create(net);
    server->advertiseService(
        "127.0.0.1",
        0,
        [](const Server::Endpoint&, const protocol::PlatoonCreateNetworkMessage& request) {
            return protocol::PlatoonCreateNetworkMessage::acceptResponse(request.getVehicleId(), PLATOON);
        },
        [&reports](const boost::system::system_error&) {
            ++reports;
        });

    const std::int64_t start = monotonicNs() + 200000000; // time for the callers' process to start
    const double seconds = std::chrono::duration<double>(BEFORE + shortage + AFTER).count();
    ChildProcess callers({SHORTAGE_CALLERS_FLAG,
                          std::to_string(server->localEndpoint().port()),
                          std::to_string(start),
                          std::to_string(seconds)});

    sleepUntilNs(start + std::chrono::nanoseconds(BEFORE).count());
    double shortageCpu = 0;
    std::uint64_t attempts = 0;
    std::int64_t shortageStart = 0;
    std::int64_t shortageEnd = 0;
    {
        // The constructor returns once an accept has failed, or after a second, and the destructor
        // ends the shortage at the closing brace; what is measured in between falls within it.
        const Exhaustion exhausted(*server);
        shortageStart = monotonicNs();
        // Taken after the fill, so the accept error that ended it is not counted.
        const auto attemptsBefore = server->statistics().acceptErrors;
        const auto cpuBefore = Usage::now().cpuSeconds;
        std::this_thread::sleep_for(shortage);
        // A share of one core: 0.04 s of CPU in a 2 s shortage is 0.02.
        shortageCpu = (Usage::now().cpuSeconds - cpuBefore) / std::chrono::duration<double>(shortage).count();
        attempts = server->statistics().acceptErrors - attemptsBefore;
        shortageEnd = monotonicNs();
    }
    // Waits for the callers to print, which they do only when their run is over, so the server
    // goes on serving through the recovery and is released afterwards.
    const auto timeline = readTimeline(callers.output());
    const bool callersSucceeded = callers.finish();
    server.reset();

    using std::chrono::nanoseconds;
    const nanoseconds sinceStart(shortageStart - start);
    const nanoseconds endSinceStart(shortageEnd - start);
    const double before = timeline.callsPerSecond(sinceStart - 1000ms, sinceStart);
    // How soon after the shortage a 100 ms window reaches 0.9 of before.
    double recovery = -1;
    // Slides the window on by one bucket at a time and takes the time to the window's end, so the
    // least result is 0.10 s; a window starting 50 ms after the shortage gives 0.15 s.
    for (auto at = endSinceStart; at + 100ms <= endSinceStart + AFTER; at += BUCKET) {
        if (timeline.callsPerSecond(at, at + 100ms) >= 0.9 * before) {
            recovery = std::chrono::duration<double>(at + 100ms - endSinceStart).count();
            break;
        }
    }
    const double after = timeline.callsPerSecond(endSinceStart + 1000ms, endSinceStart + 2000ms);

    std::printf("\nDescriptor exhaustion for %.1f s during a run of %d raw callers (their own process) against "
                "the default Server, %s.\n\n",
                std::chrono::duration<double>(shortage).count(),
                CALLERS,
                policyName(options.policies.front()));
    std::printf("- calls/s in the second before: %.0f; from 1 s to 2 s after: %.0f (%.2f x before)\n",
                before,
                after,
                before > 0 ? after / before : 0);
    std::printf("- reports: %llu; accept attempts during the shortage: %llu\n",
                static_cast<unsigned long long>(reports.load()),
                static_cast<unsigned long long>(attempts));
    std::printf("- server CPU during the shortage < 5%% of a core: %.1f%%, %s\n",
                100 * shortageCpu,
                status(shortageCpu < 0.05));
    std::printf("- back to >= 0.90 x before within 1 s: %s, %s\n",
                recovery < 0 ? "never" : (fixed(recovery, 2) + " s").c_str(),
                status(recovery >= 0 && recovery <= 1.0));
    // Nonzero also when no call failed but the callers' process did not succeed.
    return timeline.failures + (callersSucceeded ? 0 : 1);
}

} // namespace bench
