#ifndef NETWORKING_DETAIL_CLIENT_CONNECTIONPOOL_HPP
#define NETWORKING_DETAIL_CLIENT_CONNECTIONPOOL_HPP

// The connections a client keeps between calls, shared by all its copies and
// all its call paths, from any thread. One owner at a time: the pool owns a
// waiting connection, a call owns the one it took until it gives it back
// after a complete response; after any failure the call closes it instead.
// A connection is taken only to the same endpoint (over TLS, with the same
// name checked: the client's one context is the same for all), newest first,
// and is closed instead of taken when it has waited longer than the idle
// timeout or its peer has said anything meanwhile. It holds nothing of a
// loop, so the Networking may go first.

#include <networking/detail/client/KeptConnection.hpp>
#include <networking/detail/io/Clock.hpp>

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace networking {
namespace detail {

/// Where a kept connection goes: the endpoint, and over TLS the name the
/// server's certificate was checked against (empty in plaintext).
struct PoolKey
{
    boost::asio::ip::tcp::endpoint endpoint;
    std::string serverName;

    bool operator<(const PoolKey& other) const
    {
        return std::tie(endpoint, serverName) < std::tie(other.endpoint, other.serverName);
    }
};

class ConnectionPool
{
public:
    struct Limits
    {
        SteadyClock::duration idleTimeout; // positive
        std::size_t maxIdlePerEndpoint;    // positive
    };

    /// What the pool has seen, each counter on its own (read without a lock).
    struct Counts
    {
        std::uint64_t opened = 0;
        std::uint64_t reused = 0;
        std::uint64_t retried = 0;
        std::size_t idle = 0;
    };

    explicit ConnectionPool(const Limits& limits) noexcept : limits(limits) {}
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    /// Closes every waiting connection.
    ~ConnectionPool();

    /// The newest waiting connection to `key` that is still good, if any;
    /// counted as reused. The ones found idle too long or spoken to are
    /// closed on the way.
    std::optional<KeptConnection> take(const PoolKey& key);

    /// Keeps `connection`, whose last response is complete, for the next call
    /// to `key`. Past maxIdlePerEndpoint for `key`, the one that waited
    /// longest is closed; so is any that waited past the idle timeout.
    /// Without the memory to keep it, it is closed.
    void giveBack(const PoolKey& key, KeptConnection connection) noexcept;

    void countOpened() noexcept { opened.fetch_add(1, std::memory_order_relaxed); }
    void countRetried() noexcept { retried.fetch_add(1, std::memory_order_relaxed); }

    Counts counts() const noexcept;

private:
    using Waiting = std::vector<KeptConnection>; // the oldest first

    bool tooOld(const KeptConnection& connection, SteadyClock::time_point now) const noexcept
    {
        return now - connection.idleSince() > limits.idleTimeout;
    }
    /// Under the lock: moves every connection idle too long into `closing`,
    /// at most once per half idle timeout.
    void sweepIfDue(SteadyClock::time_point now, Waiting& closing);

    const Limits limits;
    mutable std::mutex mutex;
    std::map<PoolKey, Waiting> waiting;
    SteadyClock::time_point nextSweep{};
    std::atomic<std::size_t> idle{0};
    std::atomic<std::uint64_t> opened{0};
    std::atomic<std::uint64_t> reused{0};
    std::atomic<std::uint64_t> retried{0};
};

} // namespace detail
} // namespace networking

#endif
