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
    // Kept connections only (CountedConnection); without them every
    // connection is one exchange and these stay zero.
    std::atomic<std::uint64_t> closedBetweenExchanges{0};
    std::atomic<std::size_t> openConnections{0};
    std::atomic<std::size_t> waitingConnections{0};

    /// Sleeps until nothing is in progress and no kept connection is open,
    /// or `deadline` has passed; true in the first case. Any thread but the
    /// loop's, which ends the exchanges and closes the connections.
    bool waitUntilIdle(std::chrono::steady_clock::time_point deadline);

    /// Called by whoever has just brought inProgress or openConnections to zero.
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

/// The tally of one kept connection, which carries one exchange after
/// another: counted as accepted and open when made, its first exchange in
/// progress; each exchange is in progress until its response is written (and
/// counted answered) or it fails; between two exchanges the connection
/// waits. It ends once: closed between exchanges (by either side), failed
/// (the exchange in progress, reported), or, any other way (destroyed unrun),
/// dropped. So accepted == open + closedBetweenExchanges + failed + dropped.
class CountedConnection
{
public:
    CountedConnection() noexcept = default;
    explicit CountedConnection(ServerCounters& counters) noexcept;
    CountedConnection(CountedConnection&& other) noexcept;
    CountedConnection& operator=(CountedConnection&& other) noexcept;
    CountedConnection(const CountedConnection&) = delete;
    CountedConnection& operator=(const CountedConnection&) = delete;
    ~CountedConnection() { close(Outcome::dropped); }

    explicit operator bool() const noexcept { return counters != nullptr; }

    /// The response of the exchange in progress was written in full; the
    /// connection waits for its next request.
    void answeredAndWaits() noexcept;
    /// The response of the exchange in progress was written in full; the
    /// connection closes.
    void answeredAndCloses() noexcept;
    /// The next request has come: its exchange is in progress.
    void exchangeStarts() noexcept;
    /// Closed between exchanges, or in an exchange that the peer's close
    /// ended before its request began.
    void closedBetweenExchanges() noexcept { close(Outcome::closedBetweenExchanges); }
    /// The exchange in progress is about to be reported to the error callback.
    void failed() noexcept { close(Outcome::failed); }

private:
    enum class Outcome
    {
        closedBetweenExchanges,
        failed,
        dropped
    };

    // The first outcome counts; later ones do nothing.
    void close(Outcome outcome) noexcept;
    // Last in each change, so that a reader that sees nothing in progress
    // sees what came before.
    void leaveExchange() noexcept;

    ServerCounters* counters = nullptr;
    bool inExchange = false;
};

} // namespace detail
} // namespace networking

#endif
