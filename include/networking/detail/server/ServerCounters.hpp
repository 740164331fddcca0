#ifndef NETWORKING_DETAIL_SERVER_SERVERCOUNTERS_HPP
#define NETWORKING_DETAIL_SERVER_SERVERCOUNTERS_HPP

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace networking {
namespace detail {

/// What a server has done so far. Atomics: the engines count on the loop
/// thread, statistics() reads from any thread without waiting for it.
struct ServerCounters
{
    std::atomic<std::uint64_t> accepted{0};
    std::atomic<std::uint64_t> answered{0};
    std::atomic<std::uint64_t> failed{0};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> acceptErrors{0};
    std::atomic<std::size_t> inProgress{0};

    /// Sleeps until nothing is in progress or `deadline` has passed; true in
    /// the first case. Any thread but the loop's, which ends the exchanges.
    bool waitUntilIdle(std::chrono::steady_clock::time_point deadline);

    /// Called by the exchange that has just brought inProgress to zero.
    void becameIdle() noexcept;

private:
    // Touched by the loop thread only while someone waits: a server nobody
    // drains pays one load per exchange that ends idle.
    std::atomic<unsigned> idleWaiters{0};
    std::mutex idleMutex;
    std::condition_variable idleCondition;
};

/// The tally of one accepted connection: counted as accepted and in progress
/// when made, and once closed, as answered, failed or, when it ends any
/// other way (destroyed unrun), dropped. So accepted == answered + failed +
/// dropped whenever nothing is in progress.
class CountedExchange
{
public:
    CountedExchange() noexcept = default;
    explicit CountedExchange(ServerCounters& counters) noexcept;
    CountedExchange(CountedExchange&& other) noexcept;
    CountedExchange& operator=(CountedExchange&& other) noexcept;
    CountedExchange(const CountedExchange&) = delete;
    CountedExchange& operator=(const CountedExchange&) = delete;
    ~CountedExchange() { close(Outcome::dropped); }

    /// The response was written in full.
    void answered() noexcept { close(Outcome::answered); }
    /// The exchange is about to be reported to the error callback.
    void failed() noexcept { close(Outcome::failed); }

private:
    enum class Outcome
    {
        answered,
        failed,
        dropped
    };

    // The first outcome counts; later ones do nothing.
    void close(Outcome outcome) noexcept;

    ServerCounters* counters = nullptr;
};

} // namespace detail
} // namespace networking

#endif
