#ifndef NETWORKING_BENCH_REPORT_HPP
#define NETWORKING_BENCH_REPORT_HPP

// The Markdown the benchmark prints on standard output, and its progress
// lines on standard error.

#include "Options.hpp"
#include "Rows.hpp"
#include "RunResult.hpp"

#include <map>
#include <string>
#include <vector>

namespace bench {

std::string fixed(double value, int decimals);

/// printf into a string.
std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));

const char* status(bool met);

/// One progress line on standard error: `what`, then the run's figures.
void printProgress(const std::string& what, const RunResult& run);

/// The machine and the method, at the top of the report.
void printMachine(const Options& options);

/// The main table: every configuration at every K and policy.
void printExchangeTable(const std::map<RowKey, Row>& rows);

/// A section's table, a row per server, ratios to the first.
struct NamedRow
{
    const char* name;
    const Row* row;
};
void printServerTable(const std::vector<NamedRow>& rows);

} // namespace bench

#endif
