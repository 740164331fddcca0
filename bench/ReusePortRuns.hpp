#ifndef NETWORKING_BENCH_REUSEPORTRUNS_HPP
#define NETWORKING_BENCH_REUSEPORTRUNS_HPP

// The section of servers that share one port through SO_REUSEPORT: a raw
// server of L threads, each accepting on its own socket (the anchor), against
// L library servers with Options::reusePort, N=64, one Networking each, for
// L = 1, 2, 4, 8, with 64 raw callers. Every round also runs the raw
// single-thread server, the baseline of the ratios.

#include "Options.hpp"

#include <cstdint>

namespace bench {

constexpr int REUSE_PORT_CALLERS = 64;

/// Runs and prints the section, with the library's Networkings under the
/// first policy asked for; returns the failed calls.
std::uint64_t runReusePort(const Options& options);

} // namespace bench

#endif
