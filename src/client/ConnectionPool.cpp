/*
 * Keeps idle connections under a key for later calls, each queue ordered oldest first. giveBack()
 * appends at the back and take() removes from there, so the latest returned is reused first, while
 * eviction and the sweep work from the front. One mutex guards the queues; connections leaving
 * them are collected in locals that outlive the lock, so closing sockets holds up no other caller.
 * The counters are relaxed atomics, which counts() reads without the lock.
 */
#include <networking/detail/client/ConnectionPool.hpp>

#include <iterator>
#include <utility>

namespace networking {
namespace detail {

ConnectionPool::~ConnectionPool() = default; // each KeptConnection closes itself

std::optional<KeptConnection> ConnectionPool::take(const PoolKey& key)
{
    // Each turn takes one connection out, so a queue of dead ones ends in nullopt.
    for (;;) {
        std::optional<KeptConnection> candidate;
        Waiting stale; // closed once the lock is released
        {
            std::lock_guard<std::mutex> lock(mutex);
            const auto found = waiting.find(key);
            if (found == waiting.end() || found->second.empty()) {
                return std::nullopt;
            }
            Waiting& queue = found->second;
            if (tooOld(queue.back(), SteadyClock::now())) {
                // The newest is too old, so all of them are.
                stale.swap(queue);
                idle.fetch_sub(stale.size(), std::memory_order_relaxed);
                return std::nullopt;
            }
            candidate.emplace(std::move(queue.back()));
            queue.pop_back();
            idle.fetch_sub(1, std::memory_order_relaxed);
        }
        // Polled without the lock, since the candidate already belongs to this call alone. A
        // rejected one closes as the turn ends.
        if (!candidate->peerHasSpoken()) {
            reused.fetch_add(1, std::memory_order_relaxed);
            return candidate;
        }
    }
}

void ConnectionPool::giveBack(const PoolKey& key, KeptConnection connection) noexcept
{
    Waiting closing; // closed once the lock is released
    const auto now = SteadyClock::now();
    std::lock_guard<std::mutex> lock(mutex);
    try {
        Waiting& queue = waiting[key];
        // With a limit of 2 and A, B waiting, giving back C closes A and leaves B, C.
        if (queue.size() >= limits.maxIdlePerEndpoint) {
            // Reserving first means a failed allocation leaves the queue untouched.
            closing.reserve(1);
            closing.push_back(std::move(queue.front()));
            queue.erase(queue.begin());
            idle.fetch_sub(1, std::memory_order_relaxed);
        }
        queue.push_back(std::move(connection));
        idle.fetch_add(1, std::memory_order_relaxed);
        sweepIfDue(now, closing);
    } catch (...) {
        // No memory to keep it: the connection closes, as after any call
        // that keeps none.
    }
}

void ConnectionPool::sweepIfDue(SteadyClock::time_point now, Waiting& closing)
{
    if (now < nextSweep) {
        return;
    }
    // Only giveBack() triggers a sweep, at most once per half timeout: every 30 s for a timeout of
    // 60 s.
    nextSweep = now + limits.idleTimeout / 2;
    for (auto entry = waiting.begin(); entry != waiting.end();) {
        Waiting& queue = entry->second;
        auto firstFresh = queue.begin();
        while (firstFresh != queue.end() && tooOld(*firstFresh, now)) {
            ++firstFresh;
        }
        idle.fetch_sub(static_cast<std::size_t>(firstFresh - queue.begin()), std::memory_order_relaxed);
        closing.insert(closing.end(), std::make_move_iterator(queue.begin()), std::make_move_iterator(firstFresh));
        queue.erase(queue.begin(), firstFresh);
        // Dropping emptied keys keeps the map from growing with endpoints no longer called.
        entry = queue.empty() ? waiting.erase(entry) : std::next(entry);
    }
}

ConnectionPool::Counts ConnectionPool::counts() const noexcept
{
    Counts counts;
    counts.opened = opened.load(std::memory_order_relaxed);
    counts.reused = reused.load(std::memory_order_relaxed);
    counts.retried = retried.load(std::memory_order_relaxed);
    counts.idle = idle.load(std::memory_order_relaxed);
    return counts;
}

} // namespace detail
} // namespace networking
