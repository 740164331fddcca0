/*
 * Runs every variant once per round, in order, and collects a row for each, along with the
 * failures of all runs.
 */
#include "SectionRounds.hpp"

#include "Report.hpp"

namespace bench {

SectionResult runSectionRounds(const std::vector<SectionVariant>& variants,
                               int rounds,
                               int callers,
                               const std::function<void(const std::vector<RunResult>&)>& afterRound)
{
    SectionResult result;
    result.rows.resize(variants.size());
    for (int round = 1; round <= rounds; ++round) {
        std::vector<RunResult> thisRound;
        for (const auto& variant : variants) {
            thisRound.push_back(variant.run());
            result.failures += thisRound.back().failed();
            printProgress(formatted("round %d K=%d %-28s", round, callers, variant.name), thisRound.back());
        }
        // Ratios wait until the round is complete, when `thisRound` no longer grows and the
        // pointer to its first run stays valid. The first variant is compared with itself, giving
        // 1.
        for (std::size_t i = 0; i < thisRound.size(); ++i) {
            result.rows[i].add(thisRound[i], &thisRound.front());
        }
        if (afterRound) {
            afterRound(thisRound);
        }
    }
    return result;
}

} // namespace bench
