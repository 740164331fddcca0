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
    auto& closed = *std::exchange(counters, nullptr);
    if (closed.inProgress.fetch_sub(1, std::memory_order_seq_cst) == 1) {
        closed.becameIdle();
    }
}

bool ServerCounters::waitUntilIdle(std::chrono::steady_clock::time_point deadline)
{
    // Counted as a waiter before inProgress is read, both sequentially
    // consistent, as becameIdle() reads the count after its decrement: of the
    // two, at least one sees the other's store. Either the wait below sees
    // nothing in progress, or the last exchange sees the waiter and notifies
    // under the mutex, which it cannot do between the test and the sleep.
    idleWaiters.fetch_add(1, std::memory_order_seq_cst);
    bool idle;
    {
        std::unique_lock<std::mutex> lock(idleMutex);
        const auto nothingInProgress = [this] {
            return inProgress.load(std::memory_order_seq_cst) == 0;
        };
        if (deadline == std::chrono::steady_clock::time_point::max()) {
            idleCondition.wait(lock, nothingInProgress);
            idle = true;
        } else {
            idle = idleCondition.wait_until(lock, deadline, nothingInProgress);
        }
    }
    idleWaiters.fetch_sub(1, std::memory_order_relaxed);
    return idle;
}

void ServerCounters::becameIdle() noexcept
{
    if (idleWaiters.load(std::memory_order_seq_cst) == 0) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(idleMutex);
    }
    idleCondition.notify_all();
}

} // namespace detail
} // namespace networking
