/*
 * Runs many calls over kept connections against a server in a child process and samples both
 * processes' memory and descriptors around the timed part. runKeptLong starts the child, reads its
 * port, then asks it for figures through a line protocol that askServer and runKeptServer must
 * keep in step. The hooks take the samples, and a copy of each caller's client is held so that the
 * counts can be summed afterwards. The child is told to finish after the client side is gone.
 */
#include "KeptLongRun.hpp"

#include "ChildProcess.hpp"
#include "LibraryPeers.hpp"
#include "Measurement.hpp"
#include "Options.hpp"
#include "ThreadedCallers.hpp"
#include "Watchdog.hpp"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {
namespace {

constexpr auto POLICY = networking::WaitPolicy::backoff;
constexpr std::size_t SERVER_EXCHANGES = 64;

ProcessFigures thisProcess()
{
    return {residentKiB(), openDescriptors()};
}

// The counts are unsigned long long to match the %llu conversions that fill them.
struct ServerReport
{
    ProcessFigures figures;
    unsigned long long accepted = 0;
    unsigned long long answered = 0;
    unsigned long long failed = 0;
};

ServerReport askServer(ChildProcess& server)
{
    ServerReport report;
    // Five values must be read, in the order runKeptServer prints them; the leading %ld also skips
    // the newline left after the port or the last reply.
    if (!server.tell("report") || std::fscanf(server.output(),
                                              "%ld %d %llu %llu %llu",
                                              &report.figures.residentKiB,
                                              &report.figures.descriptors,
                                              &report.accepted,
                                              &report.answered,
                                              &report.failed) != 5) {
        throw std::runtime_error("the kept-connection server printed no figures");
    }
    return report;
}

/// Every caller's Client, kept so that their statistics can be summed once
/// the callers are done; a copy shares the connections of the original.
class Clients
{
public:
    void add(const LibraryClient& client)
    {
        std::lock_guard<std::mutex> lock(mutex);
        all.push_back(client);
    }

    LibraryClient::Statistics total() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        LibraryClient::Statistics sum{};
        for (const auto& client : all) {
            const auto statistics = client.statistics();
            sum.opened += statistics.opened;
            sum.reused += statistics.reused;
            sum.retried += statistics.retried;
            sum.idle += statistics.idle;
        }
        return sum;
    }

private:
    mutable std::mutex mutex; // guards all
    std::vector<LibraryClient> all;
};

} // namespace

int runKeptServer()
{
    LibraryServer server(POLICY, SERVER_EXCHANGES, nullptr, false, 0, true);
    std::printf("%u\n", unsigned(server.port()));
    // Output to a pipe is held back until the buffer fills, so without the flush the parent would
    // wait for the port.
    std::fflush(stdout);
    // Other lines are ignored; the end of input leaves the loop and destroys the server.
    for (std::string line; std::getline(std::cin, line);) {
        if (line == "report") {
            const auto statistics = server.statistics();
            std::printf("%ld %d %llu %llu %llu\n",
                        residentKiB(),
                        openDescriptors(),
                        static_cast<unsigned long long>(statistics.accepted),
                        static_cast<unsigned long long>(statistics.answered),
                        static_cast<unsigned long long>(statistics.failed + server.errors()));
            std::fflush(stdout);
        }
    }
    return 0;
}

KeptLongRun runKeptLong(const Options& options)
{
    const auto calls = options.keptLongCalls;
    // Allowing 20,000 calls a second on top of the usual limit.
    Watchdog::setLimit(options.runLimit + std::chrono::seconds(calls / 20000));
    // Made while the raised limit is in force: 1,000,000 calls add 50 s, fewer than 20,000 add
    // nothing. The next line restores the limit for later runs.
    Watchdog watchdog("kept-connection long run");
    Watchdog::setLimit(options.runLimit);
    KeptLongRun result;
    ChildProcess server({KEPT_SERVER_FLAG});
    unsigned port = 0;
    if (std::fscanf(server.output(), "%u", &port) != 1) {
        throw std::runtime_error("the kept-connection server printed no port");
    }
    {
        // This scope ends before server.finish(), so the clients and their Networking are gone
        // when the child is told to end.
        networking::Networking clientNet(POLICY);
        Clients clients;
        RunHooks hooks;
        hooks.beforeStart = [&] {
            result.clientBefore = thisProcess();
            result.serverBefore = askServer(server).figures;
        };
        hooks.between = [&] {
            result.clientAfter = thisProcess();
            // One report supplies both the figures and the counts, so they belong to the same
            // moment.
            const auto report = askServer(server);
            result.serverAfter = report.figures;
            result.serverAccepted = report.accepted;
            result.serverAnswered = report.answered;
            result.serverFailed = report.failed;
        };
        // 1,000,000 calls over 16 callers are 62,500 each, after 3,125 of warm-up; a remainder is
        // dropped, and small counts still give one call each.
        const auto perCaller = std::max<std::uint64_t>(1, calls / KEPT_LONG_CALLERS);
        result.run = runCallers(
            [&clientNet, &clients, port] {
                LibraryClient client(clientNet, keptClientOptions(nullptr));
                clients.add(client);
                return makeClientCaller(client, std::uint16_t(port));
            },
            KEPT_LONG_CALLERS,
            perCaller,
            std::max<std::uint64_t>(1, perCaller / 20), // a twentieth, to fill the caches first
            hooks);
        const auto statistics = clients.total();
        result.clientOpened = statistics.opened;
        result.clientReused = statistics.reused;
        result.clientRetried = statistics.retried;
    }
    result.childSucceeded = server.finish();
    return result;
}

} // namespace bench
