#ifndef NETWORKING_BENCH_KEPTLONGRUN_HPP
#define NETWORKING_BENCH_KEPTLONGRUN_HPP

// The long run on kept connections: a million calls (--kept-long-calls) by
// KEPT_LONG_CALLERS threads, each with its own Client that keeps its
// connection, against a Server N=64 that keeps them too. The server runs in
// a process of its own (this program again, with --kept-server), so that
// each side's resident memory and open descriptors are its own: both are
// read after the warm-up and after the last call, while the connections
// are still kept, so that flat means flat with every connection open.

#include "RunResult.hpp"

#include <cstdint>

namespace bench {

struct Options;

constexpr const char* KEPT_SERVER_FLAG = "--kept-server";

constexpr int KEPT_LONG_CALLERS = 16;

/// One side's process at one moment.
struct ProcessFigures
{
    long residentKiB = -1;
    int descriptors = -1;
};

struct KeptLongRun
{
    RunResult run;
    ProcessFigures clientBefore; // after the warm-up
    ProcessFigures clientAfter;  // after the last call
    ProcessFigures serverBefore;
    ProcessFigures serverAfter;
    std::uint64_t serverAccepted = 0; // over the whole run, warm-up included
    std::uint64_t serverAnswered = 0;
    std::uint64_t serverFailed = 0;
    std::uint64_t clientOpened = 0; // the Clients' statistics, summed
    std::uint64_t clientReused = 0;
    std::uint64_t clientRetried = 0;
    bool childSucceeded = false;

    std::uint64_t failures() const { return run.failed() + serverFailed + (childSucceeded ? 0 : 1); }
};

KeptLongRun runKeptLong(const Options& options);

/// The server's process: a Server N=64 with kept connections. Prints its
/// port once it listens, then for each line "report" on its standard input
/// "RESIDENT_KIB DESCRIPTORS ACCEPTED ANSWERED FAILED"; ends at the end of
/// its input. Returns the exit status.
int runKeptServer();

} // namespace bench

#endif
