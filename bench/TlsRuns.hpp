#ifndef NETWORKING_BENCH_TLSRUNS_HPP
#define NETWORKING_BENCH_TLSRUNS_HPP

// The TLS section. Every call is a full mutual-TLS 1.3 handshake, so a run
// is a few hundred to a few thousand calls a second and the section has its
// own, smaller, number of calls per run (--tls-calls). Its anchor is the raw
// TLS pair (RawTlsPeers): every ratio of the section is to it, at the same
// K in the same round. Beside it in every round: the plaintext pairs of the
// same peers, so that the cost of TLS itself shows as TLS calls/s against
// plaintext calls/s.

#include "LibraryTlsRuns.hpp"
#include "Options.hpp"
#include "Rows.hpp"
#include "TlsRunPlan.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <tuple>

namespace bench {

/// Where the asynchronous client is held against the raw TLS pair.
constexpr int TLS_ASYNC_IN_FLIGHT = 16;

/// Where several server loops sharing one port are held against it.
constexpr int TLS_REUSE_PORT_CALLERS = 16;

/// Where the good callers of the handshake flood run, and the K (besides 1)
/// of the resuming rows.
constexpr int TLS_FLOOD_CALLERS = 16;

/// The peer pairs of the section, in the order of its rows.
enum class TlsPeers
{
    rawTls,       // the anchor: OpenSSL on POSIX sockets, a thread per connection
    rawTlsTickets, // the same with the server's session tickets on, the callers offering none
    rawTlsResumed, // the same with the callers offering the latest session any of them received
    rawPlaintext, // the raw pair of the other sections
    clientServerTls,          // Client (backoff) against Server N=64, over TLS, resumeSessions = false
    clientServerResumed,      // the same with resumeSessions = true
    clientServerFlood,        // the same, resuming, with 16 peers that connect and stall held open
    clientServerPlaintext,    // the same in plaintext
    reusePortTls,             // Client (backoff) against 4 Servers N=64 sharing a port, over TLS
    reusePortPlaintext,       // the same in plaintext
    asyncCallServerTls,       // asyncCall (backoff), 16 in flight, against Server N=64, over TLS
    asyncCallServerPlaintext, // the same in plaintext
};

struct TlsRowKey
{
    int callers;
    TlsPeers peers;

    bool operator<(const TlsRowKey& other) const
    {
        return std::tie(callers, peers) < std::tie(other.callers, other.peers);
    }
};

struct TlsResult
{
    std::map<TlsRowKey, Row> rows; // ratios to the raw TLS pair
    std::uint64_t failures = 0;
    std::optional<TlsLongRun> longRun; // none without --tls-long-calls
};

const char* name(TlsPeers peers);

/// Runs and prints the section at every K of --tls-ks.
TlsResult runTlsSection(const Options& options);

} // namespace bench

#endif
