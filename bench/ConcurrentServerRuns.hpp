#ifndef NETWORKING_BENCH_CONCURRENTSERVERRUNS_HPP
#define NETWORKING_BENCH_CONCURRENTSERVERRUNS_HPP

// The section against a Server whose exchanges overlap. K raw callers each
// time, against the raw server (the floor), Server N=1, Server N=64, Server
// N=64 with idle peers, in every round; Server N=1 with idle peers once (it
// collapses, as one exchange at a time must when each idle peer holds it
// for 3 s). The long run against N=64 is one of the long runs.

#include "Options.hpp"

#include <cstddef>
#include <cstdint>

namespace bench {

constexpr int CONCURRENT_CALLERS = 16;
constexpr std::size_t CONCURRENT_EXCHANGES = 64;
constexpr int IDLE_PEERS = 4;

/// Runs and prints the section, with the library's Networking under the
/// first policy asked for; returns the failed calls.
std::uint64_t runConcurrentServer(const Options& options);

} // namespace bench

#endif
