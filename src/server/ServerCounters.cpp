#include <networking/detail/server/ServerCounters.hpp>

#include <utility>

namespace networking {
namespace detail {

CountedExchange::CountedExchange(ServerCounters& counters) noexcept : counters(&counters)
{
    // In progress before accepted: a reader that sees the new accepted count
    // sees the exchange in progress (or its outcome), never neither.
    counters.inProgress.fetch_add(1, std::memory_order_relaxed);
    counters.accepted.fetch_add(1, std::memory_order_release);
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

CountedConnection::CountedConnection(ServerCounters& counters) noexcept : counters(&counters), inExchange(true)
{
    counters.openConnections.fetch_add(1, std::memory_order_relaxed);
    counters.inProgress.fetch_add(1, std::memory_order_relaxed);
    counters.accepted.fetch_add(1, std::memory_order_release);
}

CountedConnection::CountedConnection(CountedConnection&& other) noexcept
    : counters(std::exchange(other.counters, nullptr)), inExchange(other.inExchange)
{}

CountedConnection& CountedConnection::operator=(CountedConnection&& other) noexcept
{
    if (this != &other) {
        close(Outcome::dropped);
        counters = std::exchange(other.counters, nullptr);
        inExchange = other.inExchange;
    }
    return *this;
}

void CountedConnection::leaveExchange() noexcept
{
    inExchange = false;
    if (counters->inProgress.fetch_sub(1, std::memory_order_seq_cst) == 1) {
        counters->becameIdle();
    }
}

void CountedConnection::answeredAndWaits() noexcept
{
    if (counters == nullptr || !inExchange) {
        return;
    }
    counters->answered.fetch_add(1, std::memory_order_relaxed);
    counters->waitingConnections.fetch_add(1, std::memory_order_relaxed);
    leaveExchange();
}

void CountedConnection::answeredAndCloses() noexcept
{
    if (counters == nullptr || !inExchange) {
        return;
    }
    counters->answered.fetch_add(1, std::memory_order_relaxed);
    close(Outcome::closedBetweenExchanges);
}

void CountedConnection::exchangeStarts() noexcept
{
    if (counters == nullptr || inExchange) {
        return;
    }
    inExchange = true;
    counters->inProgress.fetch_add(1, std::memory_order_seq_cst);
    counters->waitingConnections.fetch_sub(1, std::memory_order_relaxed);
}

void CountedConnection::close(Outcome outcome) noexcept
{
    if (counters == nullptr) {
        return;
    }
    auto& total = outcome == Outcome::closedBetweenExchanges ? counters->closedBetweenExchanges
                  : outcome == Outcome::failed                ? counters->failed
                                                              : counters->dropped;
    total.fetch_add(1, std::memory_order_relaxed);
    if (!inExchange) {
        counters->waitingConnections.fetch_sub(1, std::memory_order_relaxed);
    }
    auto& closed = *counters;
    const bool wasInExchange = inExchange;
    if (closed.openConnections.fetch_sub(1, std::memory_order_seq_cst) == 1) {
        closed.becameIdle();
    }
    if (wasInExchange) {
        leaveExchange();
    }
    counters = nullptr;
}

bool ServerCounters::waitUntilIdle(std::chrono::steady_clock::time_point deadline)
{
    // Counted as a waiter before the counts are read, all sequentially
    // consistent, as becameIdle() reads the waiters after its decrement: of
    // the two, at least one sees the other's store. Either the wait below sees
    // nothing in progress, or the last exchange sees the waiter and notifies
    // under the mutex, which it cannot do between the test and the sleep.
    idleWaiters.fetch_add(1, std::memory_order_seq_cst);
    bool idle;
    {
        std::unique_lock<std::mutex> lock(idleMutex);
        const auto nothingInProgress = [this] {
            return inProgress.load(std::memory_order_seq_cst) == 0 &&
                   openConnections.load(std::memory_order_seq_cst) == 0;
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
