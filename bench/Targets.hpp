#ifndef NETWORKING_BENCH_TARGETS_HPP
#define NETWORKING_BENCH_TARGETS_HPP

// The targets of the main section, checked against its rows.

#include "BytesRuns.hpp"
#include "Options.hpp"
#include "Rows.hpp"
#include "TlsRuns.hpp"

#include <map>

namespace bench {

/// Ratios to the baseline at the same K, on the rows TARGETS names.
void printTargets(const std::map<RowKey, Row>& rows);

/// The asynchronous client at K=16 against the plain Asio client (the
/// targets above have it against the raw threaded client); with many calls
/// in flight (--async-ks), the asynchronous configurations' throughput and
/// failures.
void printAsyncTargets(const std::map<RowKey, Row>& rows, const Options& options);

/// The TLS section's targets, ratios to the raw TLS pair at the same K; a
/// target whose row did not run says so.
void printTlsTargets(const TlsResult& result);

/// The byte-message section's targets, ratios to the anchor of each row's
/// group, and the server's peak memory against its bound.
void printBytesTargets(const BytesResult& result);

} // namespace bench

#endif
