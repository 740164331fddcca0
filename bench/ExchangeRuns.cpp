/*
 * Runs the chosen configurations and turns each round into rows of ratios. The runs of one round
 * and one K are first collected in a map of their own, and only then added to the rows that last
 * over all rounds.
 */
#include "ExchangeRuns.hpp"

#include "Report.hpp"
#include "Runs.hpp"

namespace bench {

ExchangeResult runExchangeRounds(const Options& options)
{
    ExchangeResult result;
    for (int round = 1; round <= options.rounds; ++round) {
        for (int callers : options.allKs()) {
            std::map<RowKey, RunResult> thisRound;
            for (const auto configuration : options.configurations) {
                for (auto policy : options.policies) {
                    const RowKey key = rowKey(callers, configuration, policy);
                    if (!options.runsAt(configuration, callers) || thisRound.count(key) > 0) {
                        continue; // a configuration without the library runs once, whatever the policy
                    }
                    const auto run = runOnce(configuration, policy, callers, options.calls, options.warmup);
                    thisRound[key] = run;
                    result.failures += run.failed();
                    printProgress(formatted("round %d K=%-3d config %d %-7s:",
                                            round,
                                            callers,
                                            label(configuration),
                                            usesLibrary(configuration) ? policyName(policy) : ""),
                                  run);
                }
            }
            // Looked up after the runs because the baseline may stand anywhere in the chosen list.
            // It uses no library, so it has a single run per K, sought under spin.
            const auto baseline = thisRound.find(rowKey(callers, BASELINE, networking::WaitPolicy::spin));
            for (const auto& [key, run] : thisRound) {
                // Without the baseline among the configurations there is nothing to divide by, and
                // the row gets a null pointer.
                result.rows[key].add(run, baseline != thisRound.end() ? &baseline->second : nullptr);
            }
        }
    }
    return result;
}

} // namespace bench
