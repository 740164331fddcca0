#ifndef NETWORKING_BENCH_BYTESMEMORYRUN_HPP
#define NETWORKING_BENCH_BYTESMEMORYRUN_HPP

// The memory bound of the byte-message section: the peak resident memory of
// a process that runs nothing but a Server of Bytes (N=64, echoing) while 16
// exchanges of 1 MiB go on against it at once. The server runs in a process
// of its own (this program again, with --bytes-memory-server), so that the
// callers' buffers are not counted: the figures are the server's. Two
// phases, the peak reset before each: 16 Client callers making calls one
// after the other, and 16 raw callers that hold their exchanges on the
// server at once (HeldFramedCalls).

#include "RunResult.hpp"

#include <cstddef>
#include <cstdint>

namespace bench {

struct Options;

constexpr const char* BYTES_MEMORY_SERVER_FLAG = "--bytes-memory-server";

/// The exchanges the bound is stated for, at once, and their payload.
constexpr int BYTES_MEMORY_CALLERS = 16;
constexpr std::size_t BYTES_MEMORY_PAYLOAD = 1024 * 1024;

/// What the server's process measured over one phase.
struct BytesMemoryPhase
{
    long peakKiB = -1;              // VmHWM, reset to the resident size just before the phase
    long afterKiB = -1;             // resident once the phase is over
    std::size_t mostInProgress = 0; // the most exchanges in progress at once, sampled
    std::uint64_t answered = 0;     // the server's Statistics over the phase
    std::uint64_t failed = 0;
    std::uint64_t callsFailed = 0; // on the callers' side
};

struct BytesMemory
{
    long idleKiB = -1; // the server process's resident memory, listening, before any exchange
    BytesMemoryPhase freeRunning; // 16 Client callers, calls one after the other
    RunResult freeRunningCalls;
    BytesMemoryPhase held; // 16 raw exchanges held on the server at once
    bool childSucceeded = false;

    /// 1.25 x (16 x (request + response)) + idle, each message with its head.
    long boundKiB() const;

    std::uint64_t failures() const;
};

/// Starts the server's process, runs both phases' callers here, reads its figures.
BytesMemory runBytesMemory(const Options& options);

/// The server's process. Prints "PORT IDLE_KIB" once it listens, then for
/// each line "reset" on its standard input resets its peak and prints "ok",
/// for each line "report" prints "PEAK_KIB AFTER_KIB MOST_IN_PROGRESS
/// ANSWERED FAILED" (since the last reset); ends at the end of its input.
/// Returns the exit status.
int runBytesMemoryServer();

} // namespace bench

#endif
