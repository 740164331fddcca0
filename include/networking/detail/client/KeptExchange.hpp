#ifndef NETWORKING_DETAIL_CLIENT_KEPTEXCHANGE_HPP
#define NETWORKING_DETAIL_CLIENT_KEPTEXCHANGE_HPP

// A blocking call on kept connections, for both blocking paths: the exchange
// of Exchange.hpp on a connection taken from the pool when there is one, or
// on a new one, given back after a complete response. A connection that
// failed in any way is closed, never given back: it may hold half a message.
//
// The one retry: a server ends a kept connection only between exchanges, in
// an orderly way (a FIN, over TLS a close_notify first), and never takes a
// request that arrives after it decided to. So a request on a reused
// connection that meets that close before any byte of its response was
// never run, and is made once more on a new connection, within the same
// budget. Every other failure (a reset, a time-out, a response cut short
// after its first byte, any failure of a new connection) is reported as it
// would be without kept connections: the server may have run the request.
//
// A connection, beyond Exchange.hpp's, offers:
//     void keepAfterResponse() noexcept
//     void adopt(KeptConnection)
//     KeptConnection giveUp()
//     bool peerClosedBeforeResponse() const noexcept
//     void startOver()

#include <networking/detail/client/CallBudget.hpp>
#include <networking/detail/client/ConnectionPool.hpp>
#include <networking/detail/client/Exchange.hpp>
#include <networking/detail/client/PoolNaming.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>

#include <string>

namespace networking {
namespace detail {

/// Takes the first waiting connection to an endpoint of [begin, end), in
/// their order, into `connection`; false when there is none, or when the
/// stream cannot take it up (then it is closed: a new one is made instead).
template <typename Connection, typename Iterator>
bool takeWaiting(ConnectionPool& pool,
                 const PoolNaming& naming,
                 Connection& connection,
                 const Iterator& begin,
                 const Iterator& end)
{
    for (auto next = begin; next != end; ++next) {
        const boost::asio::ip::tcp::endpoint endpoint = *next;
        if (auto kept = pool.take(naming.keyFor(endpoint))) {
            try {
                connection.adopt(std::move(*kept));
            } catch (const boost::system::system_error&) {
                connection.startOver();
                return false;
            }
            return true;
        }
    }
    return false;
}

/// Gives `connection` back after a complete response. A connection that can
/// no longer be kept (gone meanwhile) is closed: the call succeeded anyway.
template <typename Connection>
void giveBack(ConnectionPool& pool, const PoolNaming& naming, Connection& connection) noexcept
{
    try {
        auto kept = connection.giveUp();
        const auto key = naming.keyFor(kept.peer());
        pool.giveBack(key, std::move(kept));
    } catch (...) {
    }
}

/// The call: `host` is the host given to it, empty for resolved endpoints.
template <typename Response, typename Connection, typename Iterator, typename Request>
Response exchangeKeeping(ConnectionPool& pool,
                         const PoolNaming& naming,
                         Connection& connection,
                         const Iterator& begin,
                         const Iterator& end,
                         const Request& request,
                         const CallBudget& budget,
                         std::size_t maxResponseSize,
                         const std::string& host)
{
    connection.keepAfterResponse();
    if (takeWaiting(pool, naming, connection, begin, end)) {
        try {
            auto response = exchangeOn<Response>(connection, request, budget, maxResponseSize);
            giveBack(pool, naming, connection);
            return response;
        } catch (...) {
            if (!connection.peerClosedBeforeResponse()) {
                throw;
            }
        }
        pool.countRetried();
        connection.startOver();
    }
    openConnection(connection, begin, end, budget, host);
    pool.countOpened();
    auto response = exchangeOn<Response>(connection, request, budget, maxResponseSize);
    giveBack(pool, naming, connection);
    return response;
}

} // namespace detail
} // namespace networking

#endif
