#ifndef NETWORKING_BENCH_EXCHANGERUNS_HPP
#define NETWORKING_BENCH_EXCHANGERUNS_HPP

// The main section: every configuration at every K and wait policy, round
// by round so that all of them see the same machine load.

#include "Options.hpp"
#include "Rows.hpp"

#include <cstdint>
#include <map>

namespace bench {

struct ExchangeResult
{
    std::map<RowKey, Row> rows;
    std::uint64_t failures = 0;
};

ExchangeResult runExchangeRounds(const Options& options);

} // namespace bench

#endif
