/*
 * Measures the resident memory of a byte-message server under load, with the server in a child
 * process and the callers in this one. The parent reads the child's port and idle size, then for
 * each of two phases sends "reset", runs the callers, settles and sends "report". Every command is
 * followed by reading its one-line answer, which keeps the two processes in step. Closing the
 * child's input ends its loop, and its exit status counts towards the failures.
 */
#include "BytesMemoryRun.hpp"

#include "ChildProcess.hpp"
#include "FramedWire.hpp"
#include "HeldFramedCalls.hpp"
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
/// How long the held exchanges wait at each stage for the server to catch up.
constexpr auto HELD_PAUSE = std::chrono::milliseconds(100);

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
    void reset() { most = 0; }

private:
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> most{0};
    // Declared last because the thread reads stopping and most as soon as it starts, so both must
    // be initialised before it.
    std::thread thread;
};

/// Tells the server's process to reset its peak.
void resetServerPeak(ChildProcess& server)
{
    char ok[8] = {};
    // Waiting for the "ok" makes sure the reset is done before the parent starts any caller of the
    // next phase.
    if (!server.tell("reset") || std::fscanf(server.output(), "%7s", ok) != 1) {
        throw std::runtime_error("the byte-message memory server did not reset its peak");
    }
}

BytesMemoryPhase serverReport(ChildProcess& server)
{
    BytesMemoryPhase phase;
    unsigned long long answered = 0;
    unsigned long long failed = 0;
    if (!server.tell("report") || std::fscanf(server.output(),
                                              "%ld %ld %zu %llu %llu",
                                              &phase.peakKiB,
                                              &phase.afterKiB,
                                              &phase.mostInProgress,
                                              &answered,
                                              &failed) != 5) {
        throw std::runtime_error("the byte-message memory server printed no figures");
    }
    phase.answered = answered;
    phase.failed = failed;
    return phase;
}

} // namespace

long BytesMemory::boundKiB() const
{
    // Leaving the heads aside, 16 exchanges of 2 MiB make 32768 KiB, and 1.25 times that allows
    // 40960 KiB above idle. Adding 0.5 makes the truncating cast round to the nearest KiB.
    const double exchange = 2.0 * double(FRAME_HEAD_SIZE + BYTES_MEMORY_PAYLOAD); // request + response
    return idleKiB + long(1.25 * BYTES_MEMORY_CALLERS * exchange / 1024.0 + 0.5);
}

std::uint64_t BytesMemory::failures() const
{
    return freeRunning.callsFailed + freeRunning.failed + held.callsFailed + held.failed + (childSucceeded ? 0 : 1);
}

int runBytesMemoryServer()
{
    LibraryBytesServer server(POLICY, SERVER_EXCHANGES);
    std::printf("%u %ld\n", unsigned(server.port()), residentKiB());
    // Standard output is a pipe here and fully buffered, so without the flush the parent would
    // wait in fscanf for a line still held in this process.
    std::fflush(stdout);
    // Declared after the server so that its thread is joined before the server it reads is
    // destroyed.
    InProgressSampler sampler(server);
    auto since = server.statistics();
    for (std::string line; std::getline(std::cin, line);) {
        if (line == "reset") {
            if (!resetPeakResident()) {
                std::fprintf(stderr, "%s: cannot reset the peak resident memory\n", BYTES_MEMORY_SERVER_FLAG);
                // Leaving without an "ok" ends the output, so the parent's fscanf fails and
                // resetServerPeak throws instead of waiting.
                return 2;
            }
            sampler.reset();
            since = server.statistics();
            std::printf("ok\n");
        } else if (line == "report") {
            const auto now = server.statistics();
            std::printf("%ld %ld %zu %llu %llu\n",
                        peakResidentKiB(),
                        residentKiB(),
                        sampler.mostAtOnce(),
                        static_cast<unsigned long long>(now.answered - since.answered),
                        static_cast<unsigned long long>(now.failed - since.failed));
        }
        std::fflush(stdout);
    }
    return 0;
}

BytesMemory runBytesMemory(const Options& options)
{
    Watchdog watchdog("byte-message memory run");
    BytesMemory memory;
    ChildProcess server({BYTES_MEMORY_SERVER_FLAG});
    unsigned port = 0;
    if (std::fscanf(server.output(), "%u %ld", &port, &memory.idleKiB) != 2) {
        throw std::runtime_error("the byte-message memory server printed no port");
    }

    resetServerPeak(server);
    {
        // The inner scope destroys the client side's Networking before the server is asked for its
        // figures.
        networking::Networking clientNet(POLICY);
        auto seeds = std::make_shared<std::atomic<std::uint32_t>>(1);
        // With 100 calls each of the 16 callers makes 6, 96 in all; with 10 the division gives 0
        // and the minimum raises it to 2 each.
        const auto perCaller = std::max<std::uint64_t>(2, options.bytesCalls / std::uint64_t(BYTES_MEMORY_CALLERS));
        memory.freeRunningCalls = runCallers(
            [&clientNet, port, seeds] {
                return makeBytesCaller(std::uint16_t(port), clientNet, BYTES_MEMORY_PAYLOAD, seeds->fetch_add(1));
            },
            BYTES_MEMORY_CALLERS,
            perCaller,
            0);
    }
    settle();
    memory.freeRunning = serverReport(server);
    // The child knows only its own side, so the callers' failures are filled in here.
    memory.freeRunning.callsFailed = memory.freeRunningCalls.failures;

    resetServerPeak(server);
    const auto heldFailed = heldFramedCalls(std::uint16_t(port), BYTES_MEMORY_PAYLOAD, BYTES_MEMORY_CALLERS, HELD_PAUSE);
    settle();
    memory.held = serverReport(server);
    memory.held.callsFailed = heldFailed;

    // Must follow the last report, because finish() closes the pipe that tell() writes to.
    memory.childSucceeded = server.finish();
    return memory;
}

} // namespace bench
