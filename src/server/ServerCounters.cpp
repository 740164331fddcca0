#include <networking/detail/server/ServerCounters.hpp>

#include <utility>

namespace networking {
namespace detail {

CountedExchange::CountedExchange(ServerCounters& counters) noexcept : counters(&counters)
{
    counters.accepted.fetch_add(1, std::memory_order_relaxed);
    counters.inProgress.fetch_add(1, std::memory_order_relaxed);
}

CountedExchange::CountedExchange(CountedExchange&& other) noexcept
    : counters(std::exchange(other.counters, nullptr))
{}

CountedExchange& CountedExchange::operator=(CountedExchange&& other) noexcept
{
    if (this != &other) {
        close(Outcome::dropped);
        counters = std::exchange(other.counters, nullptr);
    }
    return *this;
}

void CountedExchange::close(Outcome outcome) noexcept
{
    if (counters == nullptr) {
        return;
    }
    auto& total = outcome == Outcome::answered ? counters->answered
                  : outcome == Outcome::failed ? counters->failed
                                               : counters->dropped;
    total.fetch_add(1, std::memory_order_relaxed);
    // Last, so that a reader that sees nothing in progress sees the outcome.
    std::exchange(counters, nullptr)->inProgress.fetch_sub(1, std::memory_order_release);
}

} // namespace detail
} // namespace networking
