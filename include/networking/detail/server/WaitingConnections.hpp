#ifndef NETWORKING_DETAIL_SERVER_WAITINGCONNECTIONS_HPP
#define NETWORKING_DETAIL_SERVER_WAITINGCONNECTIONS_HPP

// The kept connections of a server that wait for their next request, oldest
// first, and the one timer that closes those idle too long. The list is in
// the order connections began to wait, which is also the order in which
// their idle time runs out: one timer, armed for the oldest, serves them all,
// and a connection that leaves the list costs no timer operation.

#include <networking/detail/io/Clock.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <memory>

namespace networking {
namespace detail {

class WaitingConnections;

/// A kept connection as its server's list of waiting connections sees it.
class WaitingConnection
{
public:
    WaitingConnection(const WaitingConnection&) = delete;
    WaitingConnection& operator=(const WaitingConnection&) = delete;

    /// The server has decided to close it, while it waits (idle too long,
    /// too many waiting, stop()): it takes no other request and closes in
    /// order. Called on the loop thread, once it has left the list.
    virtual void closeWhileWaiting() noexcept = 0;

    /// The generation (ServerState.hpp) of the advertisement it was accepted by.
    unsigned long generation() const noexcept { return acceptedIn; }

protected:
    explicit WaitingConnection(unsigned long generation) noexcept : acceptedIn(generation) {}
    // Leaving the list is the derived class's, while what keeps the list
    // alive (the server) is still there: a connection in the list keeps it.
    ~WaitingConnection() = default;

    /// Leaves the list it waits in, if any.
    void leaveWaitingList() noexcept;

private:
    friend class WaitingConnections;

    const unsigned long acceptedIn;
    WaitingConnections* list = nullptr;
    WaitingConnection* older = nullptr;
    WaitingConnection* newer = nullptr;
    SteadyClock::time_point idleSince;
};

/// Loop thread only.
class WaitingConnections
{
public:
    WaitingConnections(boost::asio::io_context& loop,
                       SteadyClock::duration idleTimeout,
                       std::size_t maxWaiting) noexcept;
    ~WaitingConnections();

    WaitingConnections(const WaitingConnections&) = delete;
    WaitingConnections& operator=(const WaitingConnections&) = delete;

    /// `connection` waits from now on, newest of all. When that makes more
    /// than maxWaiting, the one waiting longest is closed. `owner` keeps the
    /// list alive for the timer, which holds it weakly: a list of waiting
    /// connections never keeps its server. Throws what arming the timer
    /// throws; `connection` is in the list then all the same.
    void add(WaitingConnection& connection, const std::shared_ptr<void>& owner);

    /// `connection` waits no more (its request came, its peer closed, it
    /// goes); nothing when it is not in the list.
    void remove(WaitingConnection& connection) noexcept;

    /// Closes every waiting connection for which `ended(generation)` holds.
    template <typename Ended> void closeWhere(Ended ended) noexcept
    {
        for (auto* next = oldest; next != nullptr;) {
            auto* connection = next;
            next = next->newer;
            if (ended(connection->generation())) {
                remove(*connection);
                connection->closeWhileWaiting();
            }
        }
    }

    std::size_t size() const noexcept { return count; }

private:
    void closeOldest() noexcept;
    void armFor(SteadyClock::time_point idleSince, const std::shared_ptr<void>& owner);
    void closeIdle(const std::shared_ptr<void>& owner) noexcept;
    SteadyClock::time_point idleEnd(SteadyClock::time_point idleSince) const noexcept;

    const SteadyClock::duration idleTimeout;
    const std::size_t maxWaiting;
    WaitingConnection* oldest = nullptr;
    WaitingConnection* newest = nullptr;
    std::size_t count = 0;
    boost::asio::steady_timer idleTimer;
    bool timerArmed = false;
};

} // namespace detail
} // namespace networking

#endif
