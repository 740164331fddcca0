#ifndef NETWORKING_BENCH_BYTESRUNS_HPP
#define NETWORKING_BENCH_BYTESRUNS_HPP

// The byte-message section: echo exchanges of networking::message::Bytes (a
// 4-byte big-endian length, then the payload; the response is the request
// itself), one new connection per call, with 64 KiB and 1 MiB payloads.
// Its anchors are raw framed peers that make the same exchange on POSIX
// sockets, in plaintext (RawPeers) and with OpenSSL (RawTlsPeers): a
// blocking client per caller thread, a thread per connection on the server.
// Each group of runs (a payload, K, plaintext or TLS) has its anchor first,
// and its ratios are to the anchor in the same round. The library's
// Networkings wait under WaitPolicy::backoff. The memory bound has a run of
// its own (BytesMemoryRun).

#include "BytesMemoryRun.hpp"
#include "BytesPeers.hpp"
#include "Options.hpp"
#include "Rows.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <tuple>

namespace bench {

constexpr std::size_t BYTES_SMALL_PAYLOAD = 64 * 1024;
constexpr std::size_t BYTES_LARGE_PAYLOAD = 1024 * 1024;

struct BytesRowKey
{
    bool tls;
    std::size_t payload;
    int callers;
    BytesPeers peers;

    bool operator<(const BytesRowKey& other) const
    {
        return std::tie(tls, payload, callers, peers) <
               std::tie(other.tls, other.payload, other.callers, other.peers);
    }
};

struct BytesResult
{
    std::map<BytesRowKey, Row> rows; // ratios to the anchor of the row's group
    std::uint64_t failures = 0;
    std::optional<BytesMemory> memory;
};

/// Calls per run for `payload` bytes: --bytes-calls at 1 MiB, as many bytes
/// in all for a smaller payload.
std::uint64_t bytesCallsFor(const Options& options, std::size_t payload);

/// The section's groups, numbered from 1 as --bytes-groups takes them.
constexpr int BYTES_GROUPS = 5;

/// Runs and prints the section (the groups and peers --bytes-groups and
/// --bytes-peers keep), then the memory bound's run unless --no-bytes-memory.
BytesResult runBytesSection(const Options& options);

} // namespace bench

#endif
