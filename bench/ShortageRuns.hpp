#ifndef NETWORKING_BENCH_SHORTAGERUNS_HPP
#define NETWORKING_BENCH_SHORTAGERUNS_HPP

// Descriptor exhaustion during a run of raw callers against the default
// Server: the server's CPU while descriptors are short, and how soon calls
// per second are back afterwards. The callers run in a process of their own
// (this program again, with --shortage-callers), so that the shortage is the
// server's only.

#include "Options.hpp"

#include <cstdint>

namespace bench {

constexpr const char* SHORTAGE_CALLERS_FLAG = "--shortage-callers";

/// Runs and prints the section; returns the failed calls.
std::uint64_t runShortage(const Options& options);

/// The callers' process: `argv` after the flag is PORT START_NS SECONDS, the
/// start a time on the monotonic clock. Prints one count of completed calls
/// per 10 ms from the start, then the failed calls. Returns the exit status.
int runShortageCallers(int argc, char** argv);

} // namespace bench

#endif
