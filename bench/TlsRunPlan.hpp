#ifndef NETWORKING_BENCH_TLSRUNPLAN_HPP
#define NETWORKING_BENCH_TLSRUNPLAN_HPP

#include <cstdint>

namespace bench {

/// What one run of the TLS section is given.
struct TlsRunPlan
{
    int callers; // threads, or calls in flight for an asynchronous run
    std::uint64_t perCaller;
    std::uint64_t warmupPerCaller;
};

/// How the library's client is made and what else the server faces.
enum class TlsMode
{
    plaintext,
    full,    // TLS, ClientOptions::resumeSessions = false: every call a full handshake
    resumed, // TLS, resumeSessions = true (the default)
};

/// Peers that connect and stall beside the good callers of a flood run.
constexpr int TLS_STALLED_PEERS = 16;

/// The library servers that share one port in the TLS section's reuse-port
/// runs, one Networking each.
constexpr int TLS_REUSE_PORT_LOOPS = 4;

} // namespace bench

#endif
