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

/// The library servers that share one port in the TLS section's reuse-port
/// runs, one Networking each.
constexpr int TLS_REUSE_PORT_LOOPS = 4;

} // namespace bench

#endif
