/*
 * Gathers the runs of one report row with their ratios to a baseline, and builds the keys that
 * sort the main table.
 */
#include "Rows.hpp"

namespace bench {

void Row::add(const RunResult& run, const RunResult* baseline)
{
    runs.push_back(run);
    // Avoids dividing by zero. The run itself is kept, so the ratio lists can be shorter than
    // `runs`.
    if (baseline == nullptr || baseline->callsPerSecond() <= 0 || baseline->p99Us <= 0) {
        return;
    }
    throughputRatios.push_back(run.callsPerSecond() / baseline->callsPerSecond());
    p99Ratios.push_back(run.p99Us / baseline->p99Us);
    if (baseline->cpuPerCall() > 0) {
        cpuRatios.push_back(run.cpuPerCall() / baseline->cpuPerCall());
    }
}

std::uint64_t Row::failed() const
{
    std::uint64_t total = 0;
    for (const auto& run : runs) {
        total += run.failed();
    }
    return total;
}

RowKey rowKey(int callers, Configuration configuration, networking::WaitPolicy policy)
{
    // Without the library the policy is dropped, so such a configuration has one key per K.
    return {callers, configuration, usesLibrary(configuration) ? static_cast<int>(policy) : -1};
}

const char* policyNameOf(const RowKey& key)
{
    return key.policy < 0 ? "-" : policyName(static_cast<networking::WaitPolicy>(key.policy));
}

} // namespace bench
