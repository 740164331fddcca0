#ifndef NETWORKING_BENCH_BYTESMEMORYRUN_HPP
#define NETWORKING_BENCH_BYTESMEMORYRUN_HPP

// The memory bound of the byte-message section: the peak resident memory of
// a process that runs nothing but a Server of Bytes (N=64, echoing) while 16
// callers keep 1 MiB exchanges going against it. The server runs in a
// process of its own (this program again, with --bytes-memory-server), so
// that the callers' buffers are not counted: the figures are the server's.

#include "RunResult.hpp"

#include <cstddef>
#include <cstdint>

namespace bench {

struct Options;

constexpr const char* BYTES_MEMORY_SERVER_FLAG = "--bytes-memory-server";

/// The exchanges the bound is stated for, at once, and their payload.
constexpr int BYTES_MEMORY_CALLERS = 16;
constexpr std::size_t BYTES_MEMORY_PAYLOAD = 1024 * 1024;

struct BytesMemory
{
    long idleKiB = -1;     // the server process's resident memory, listening, before any exchange
    long peakKiB = -1;     // its peak over the exchanges (VmHWM, reset to idle just before them)
    long afterKiB = -1;    // resident once they are over
    std::size_t mostInProgress = 0; // the most exchanges in progress at once on the server, sampled
    std::uint64_t answered = 0;     // the server's Statistics
    std::uint64_t serverFailed = 0;
    bool childSucceeded = false;
    RunResult run; // the callers' side

    /// 1.25 x (16 x (request + response)) + idle, each message with its head.
    long boundKiB() const;
};

/// Starts the server's process, runs the callers here, reads its figures.
BytesMemory runBytesMemory(const Options& options);

/// The server's process. Prints "PORT IDLE_KIB", then serves until a line
/// comes on its standard input, then prints "PEAK_KIB AFTER_KIB
/// MOST_IN_PROGRESS ANSWERED FAILED" and ends. Returns the exit status.
int runBytesMemoryServer();

} // namespace bench

#endif
