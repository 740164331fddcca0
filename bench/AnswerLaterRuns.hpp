#ifndef NETWORKING_BENCH_ANSWERLATERRUNS_HPP
#define NETWORKING_BENCH_ANSWERLATERRUNS_HPP

// The section of request callbacks that answer later through a Responder,
// with raw callers, in three parts, each its own rounds:
// - slow work: a handler that spends 1 ms (a sleep) as a returning callback
//   (the loop does the work: about 1 call per ms), and handed to a pool of
//   W = 4 and W = 16 threads that respond from there; N = 64, 64 callers;
// - a proxy: 16 callers calling a backend Server (N = 64) directly, and
//   through a proxy Server (N = 64) whose handler calls the backend with
//   asyncCall and responds in its completion, one Networking each;
// - the responder's own cost: a handler that responds inside the callback
//   against the returning callback, K = 16, N = 1 and N = 64.

#include "Options.hpp"

#include <cstdint>

namespace bench {

constexpr int SLOW_WORK_CALLERS = 64;
constexpr int PROXY_CALLERS = 16;
constexpr int AT_ONCE_CALLERS = 16;

/// Runs and prints the section, with the library's Networkings under the
/// first policy asked for; returns the failed calls.
std::uint64_t runAnswerLater(const Options& options);

} // namespace bench

#endif
