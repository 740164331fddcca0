#include <networking/detail/server/WaitingConnections.hpp>

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace networking {
namespace detail {

void WaitingConnection::leaveWaitingList() noexcept
{
    if (list != nullptr) {
        list->remove(*this);
    }
}

WaitingConnections::WaitingConnections(boost::asio::io_context& loop,
                                       SteadyClock::duration idleTimeout,
                                       std::size_t maxWaiting) noexcept
    : idleTimeout(idleTimeout), maxWaiting(maxWaiting), idleTimer(loop)
{}

WaitingConnections::~WaitingConnections()
{
    // Every waiting connection keeps its server, and so this list, alive:
    // none is left by now, but none may point here afterwards either.
    while (oldest != nullptr) {
        remove(*oldest);
    }
}

void WaitingConnections::add(WaitingConnection& connection, const std::shared_ptr<void>& owner)
{
    connection.list = this;
    connection.idleSince = SteadyClock::now();
    connection.older = newest;
    connection.newer = nullptr;
    (newest != nullptr ? newest->newer : oldest) = &connection;
    newest = &connection;
    ++count;
    if (count > maxWaiting) {
        closeOldest();
    }
    if (!timerArmed && oldest != nullptr) {
        armFor(oldest->idleSince, owner);
    }
}

void WaitingConnections::remove(WaitingConnection& connection) noexcept
{
    if (connection.list != this) {
        return;
    }
    (connection.older != nullptr ? connection.older->newer : oldest) = connection.newer;
    (connection.newer != nullptr ? connection.newer->older : newest) = connection.older;
    connection.list = nullptr;
    connection.older = nullptr;
    connection.newer = nullptr;
    --count;
}

void WaitingConnections::closeOldest() noexcept
{
    auto& connection = *oldest;
    remove(connection);
    connection.closeWhileWaiting();
}

SteadyClock::time_point WaitingConnections::idleEnd(SteadyClock::time_point idleSince) const noexcept
{
    if (idleTimeout > SteadyClock::time_point::max() - idleSince) {
        return SteadyClock::time_point::max();
    }
    return idleSince + idleTimeout;
}

// The timer stays armed for a connection that has left the list meanwhile:
// it then finds the next one's time not yet come and arms again, so a
// connection that waits a little between each of its exchanges costs one
// timer operation per idle timeout, not one per exchange.
void WaitingConnections::armFor(SteadyClock::time_point idleSince, const std::shared_ptr<void>& owner)
{
    idleTimer.expires_at(idleEnd(idleSince));
    idleTimer.async_wait([this, alive = std::weak_ptr<void>(owner)](const boost::system::error_code& error) {
        const auto owner = alive.lock();
        if (!owner) {
            return; // the server, and this list with it, has gone
        }
        timerArmed = false;
        if (!error) {
            closeIdle(owner);
        }
    });
    timerArmed = true;
}

void WaitingConnections::closeIdle(const std::shared_ptr<void>& owner) noexcept
{
    const auto now = SteadyClock::now();
    while (oldest != nullptr && idleEnd(oldest->idleSince) <= now) {
        closeOldest();
    }
    if (oldest == nullptr) {
        return;
    }
    try {
        armFor(oldest->idleSince, owner);
    } catch (const std::exception&) {
        // Memory ran out: the connections left wait until the next one to
        // come arms the timer again, or their peers close them.
    }
}

} // namespace detail
} // namespace networking
