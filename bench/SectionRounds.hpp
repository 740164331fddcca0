#ifndef NETWORKING_BENCH_SECTIONROUNDS_HPP
#define NETWORKING_BENCH_SECTIONROUNDS_HPP

// The rounds of a section of the report that compares servers (or peer
// pairs) at one K: each round runs every variant once, one after the
// other, and the first variant of the round is the baseline of the ratios.

#include "Rows.hpp"
#include "RunResult.hpp"

#include <cstdint>
#include <functional>
#include <vector>

namespace bench {

struct SectionVariant
{
    const char* name;
    std::function<RunResult()> run; // one watched run on fresh peers
};

struct SectionResult
{
    std::vector<Row> rows; // one per variant, in their order
    std::uint64_t failures = 0;
};

/// `afterRound` sees each round's runs, in the variants' order.
SectionResult runSectionRounds(const std::vector<SectionVariant>& variants,
                               int rounds,
                               int callers,
                               const std::function<void(const std::vector<RunResult>&)>& afterRound = {});

} // namespace bench

#endif
