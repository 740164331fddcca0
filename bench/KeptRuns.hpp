#ifndef NETWORKING_BENCH_KEPTRUNS_HPP
#define NETWORKING_BENCH_KEPTRUNS_HPP

// The kept-connection section: 9-byte exchanges, many calls over each
// connection, on both sides. Its anchors are raw peers that keep their
// connections: a blocking client with one connection per caller thread
// against a server with a thread per connection (plaintext, and OpenSSL
// with mutual TLS), and the same clients against a one-thread epoll server,
// the floor of a server on one loop. Beside them in every round: the raw
// pairs and the library's peers with a new connection per call, so that
// the gain of keeping connections shows in the same run. Each group (a
// transport and a K) has its anchor first and its ratios are to it, in the
// same round; the targets take other rows of a group as their reference
// too, the same way. The library's Networkings wait under backoff. Last, a
// long run on kept connections reads both sides' resident memory and
// descriptors at its start and its end (KeptLongRun).

#include "KeptLongRun.hpp"
#include "KeptPeers.hpp"
#include "KeptRunPlan.hpp"
#include "Options.hpp"
#include "Rows.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <tuple>

namespace bench {

/// The servers (loops, or epoll threads) that share one port in the
/// section's reuse-port rows, and the callers there.
constexpr int KEPT_LOOPS = 4;
constexpr int KEPT_REUSE_PORT_CALLERS = 64;

/// Where the asynchronous client keeps its calls in flight.
constexpr int KEPT_ASYNC_IN_FLIGHT = 16;

struct KeptRowKey
{
    bool tls;
    int callers;
    KeptPeers peers;

    bool operator<(const KeptRowKey& other) const
    {
        return std::tie(tls, callers, peers) < std::tie(other.tls, other.callers, other.peers);
    }
};

struct KeptResult
{
    std::map<KeptRowKey, Row> rows; // ratios to the anchor of the row's group
    std::uint64_t failures = 0;
    std::optional<KeptLongRun> longRun; // none with --kept-long-calls 0
};

/// The section's groups, numbered from 1 as --kept-groups takes them.
constexpr int KEPT_GROUPS = 5;

/// Runs and prints the section (the groups and peers --kept-groups and
/// --kept-peers keep), then its long run.
KeptResult runKeptSection(const Options& options);

} // namespace bench

#endif
