#ifndef NETWORKING_BENCH_TLSRUNS_HPP
#define NETWORKING_BENCH_TLSRUNS_HPP

// The TLS section. Every call is a full mutual-TLS 1.3 handshake, so a run
// is a few hundred to a few thousand calls a second and the section has its
// own, smaller, number of calls per run (--tls-calls). Its anchor is the raw
// TLS pair (RawTlsPeers): every ratio of the section is to it, at the same
// K in the same round. Beside it in every round: the plaintext pairs of the
// same peers, so that the cost of TLS itself shows as TLS calls/s against
// plaintext calls/s.

#include "Options.hpp"

#include <cstdint>

namespace bench {

/// Where the asynchronous client is held against the raw TLS pair.
constexpr int TLS_ASYNC_IN_FLIGHT = 16;

/// Runs and prints the section at every K of --tls-ks; returns the failed calls.
std::uint64_t runTlsSection(const Options& options);

} // namespace bench

#endif
