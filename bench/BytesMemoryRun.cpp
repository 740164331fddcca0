#include "BytesMemoryRun.hpp"

#include "ChildProcess.hpp"
#include "FramedWire.hpp"
#include "LibraryBytesPeers.hpp"
#include "Measurement.hpp"
#include "Options.hpp"
#include "ThreadedCallers.hpp"
#include "Watchdog.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace bench {
namespace {

constexpr auto POLICY = networking::WaitPolicy::backoff;
constexpr std::size_t SERVER_EXCHANGES = 64;
constexpr auto SAMPLE_EVERY = std::chrono::microseconds(200);

/// The most exchanges a server had in progress at once, sampled on a thread
/// of its own until it is destroyed.
class InProgressSampler
{
public:
    explicit InProgressSampler(const LibraryBytesServer& server)
        : thread([this, &server] {
              while (!stopping.load()) {
                  const std::size_t now = server.statistics().inProgress;
                  if (now > most.load()) {
                      most = now;
                  }
                  std::this_thread::sleep_for(SAMPLE_EVERY);
              }
          })
    {}
    InProgressSampler(const InProgressSampler&) = delete;
    InProgressSampler& operator=(const InProgressSampler&) = delete;
    ~InProgressSampler()
    {
        stopping = true;
        thread.join();
    }

    std::size_t mostAtOnce() const { return most.load(); }

private:
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> most{0};
    std::thread thread;
};

} // namespace

long BytesMemory::boundKiB() const
{
    const double exchange = 2.0 * double(FRAME_HEAD_SIZE + BYTES_MEMORY_PAYLOAD); // request + response
    return idleKiB + long(1.25 * BYTES_MEMORY_CALLERS * exchange / 1024.0 + 0.5);
}

int runBytesMemoryServer()
{
    long peak = -1;
    long after = -1;
    std::size_t most = 0;
    LibraryBytesServer::Server::Statistics statistics{};
    {
        LibraryBytesServer server(POLICY, SERVER_EXCHANGES);
        const long idle = residentKiB();
        if (!resetPeakResident()) {
            std::fprintf(stderr, "%s: cannot reset the peak resident memory\n", BYTES_MEMORY_SERVER_FLAG);
            return 2;
        }
        std::printf("%u %ld\n", unsigned(server.port()), idle);
        std::fflush(stdout);
        {
            const InProgressSampler sampler(server);
            std::string line;
            if (!std::getline(std::cin, line)) {
                return 1; // the callers' process went away
            }
            most = sampler.mostAtOnce();
        }
        peak = peakResidentKiB();
        after = residentKiB();
        statistics = server.statistics();
    }
    std::printf("%ld %ld %zu %llu %llu\n",
                peak,
                after,
                most,
                static_cast<unsigned long long>(statistics.answered),
                static_cast<unsigned long long>(statistics.failed));
    return 0;
}

BytesMemory runBytesMemory(const Options& options)
{
    Watchdog watchdog("byte-message memory run");
    BytesMemory memory;
    ChildProcess serverProcess({BYTES_MEMORY_SERVER_FLAG});
    unsigned port = 0;
    if (std::fscanf(serverProcess.output(), "%u %ld", &port, &memory.idleKiB) != 2) {
        throw std::runtime_error("the byte-message memory server printed no port");
    }
    {
        networking::Networking clientNet(POLICY);
        auto seeds = std::make_shared<std::atomic<std::uint32_t>>(1);
        const auto perCaller = std::max<std::uint64_t>(
            2, options.bytesCalls / std::uint64_t(BYTES_MEMORY_CALLERS));
        memory.run = runCallers(
            [&clientNet, port, seeds] {
                return makeBytesCaller(std::uint16_t(port), clientNet, BYTES_MEMORY_PAYLOAD, seeds->fetch_add(1));
            },
            BYTES_MEMORY_CALLERS,
            perCaller,
            0);
    }
    unsigned long long answered = 0;
    unsigned long long failed = 0;
    if (!serverProcess.tell("report") ||
        std::fscanf(serverProcess.output(),
                    "%ld %ld %zu %llu %llu",
                    &memory.peakKiB,
                    &memory.afterKiB,
                    &memory.mostInProgress,
                    &answered,
                    &failed) != 5) {
        throw std::runtime_error("the byte-message memory server printed no figures");
    }
    memory.answered = answered;
    memory.serverFailed = failed;
    memory.run.serverErrors = failed;
    memory.childSucceeded = serverProcess.finish();
    return memory;
}

} // namespace bench
