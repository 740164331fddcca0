#ifndef NETWORKING_BENCH_ROWS_HPP
#define NETWORKING_BENCH_ROWS_HPP

// A row of a report: the runs of one configuration over the rounds, and
// their ratios to the baseline run of the same round.

#include "Configurations.hpp"
#include "Measurement.hpp"
#include "RunResult.hpp"

#include <networking/Networking.hpp>

#include <functional>
#include <tuple>
#include <vector>

namespace bench {

struct Row
{
    std::vector<RunResult> runs;
    std::vector<double> throughputRatios;
    std::vector<double> p99Ratios;
    std::vector<double> cpuRatios;

    /// Adds one round's run; its ratios only if `baseline` has figures.
    void add(const RunResult& run, const RunResult* baseline);

    std::uint64_t failed() const;
};

/// A row of the main table: callers, configuration, and the wait policy of
/// the library's Networkings (none for a configuration without the library).
struct RowKey
{
    int callers;
    Configuration configuration;
    int policy; // -1 without the library, else the WaitPolicy's value

    bool operator<(const RowKey& other) const
    {
        return std::tie(callers, policy, configuration) <
               std::tie(other.callers, other.policy, other.configuration);
    }
};

RowKey rowKey(int callers, Configuration configuration, networking::WaitPolicy policy);

/// "-" for a row without the library, else the policy's name.
const char* policyNameOf(const RowKey& key);

/// The median over a row's runs of one figure: a member of RunResult, or a
/// function of one.
template <typename Figure> double medianOf(const Row& row, Figure figure)
{
    std::vector<double> values;
    for (const auto& run : row.runs) {
        values.push_back(double(std::invoke(figure, run)));
    }
    return median(values);
}

} // namespace bench

#endif
