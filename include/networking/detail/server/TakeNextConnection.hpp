#ifndef NETWORKING_DETAIL_SERVER_TAKENEXTCONNECTION_HPP
#define NETWORKING_DETAIL_SERVER_TAKENEXTCONNECTION_HPP

// What every server engine does with one try to take a connection: the
// accept errors counted, a shortage turned into a pause, a broken listening
// socket into the exception that ends accepting.

#include <networking/detail/io/OwnedDescriptor.hpp>
#include <networking/detail/io/Transfer.hpp>
#include <networking/detail/server/AcceptErrors.hpp>
#include <networking/detail/server/AcceptPause.hpp>
#include <networking/detail/server/ServerCounters.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <exception>

namespace networking {
namespace detail {

/// A wait for the listening socket that failed ends accepting: counted, and
/// thrown.
inline void throwIfWaitFailed(ServerCounters& counters, const boost::system::error_code& waitError)
{
    if (waitError) {
        counters.acceptErrors.fetch_add(1, std::memory_order_relaxed);
        throw boost::system::system_error(waitError);
    }
}

/// Takes the next connection off `listener` into `connection` and `peer`.
/// Called with the server's mutex held. What it returns:
/// - connection: any episode of shortage is over;
/// - none: the backlog is empty, the engine waits for the listener;
/// - shortage: counted, and accepting pauses, the handler `makeRetry()`
///   returns running on the loop thread after the pause (made only then, so
///   that what it holds costs nothing on the way of a connection); the first
///   shortage of an episode is left in `shortage` to be reported.
/// A broken listening socket is counted and thrown instead (fatal is never
/// returned).
template <typename MakeRetry>
Taken takeNextConnection(int listener,
                         ServerCounters& counters,
                         AcceptPause& pause,
                         OwnedDescriptor& connection,
                         boost::asio::ip::tcp::endpoint& peer,
                         std::exception_ptr& shortage,
                         MakeRetry makeRetry)
{
    int errorNumber = 0;
    const Taken taken = takeConnection(listener, connection, peer, errorNumber);
    switch (taken) {
    case Taken::connection:
        pause.succeeded();
        break;
    case Taken::none:
        break;
    case Taken::shortage:
        counters.acceptErrors.fetch_add(1, std::memory_order_relaxed);
        if (pause.pause(makeRetry())) {
            shortage = std::make_exception_ptr(boost::system::system_error(systemError(errorNumber)));
        }
        break;
    case Taken::fatal:
        counters.acceptErrors.fetch_add(1, std::memory_order_relaxed);
        throw boost::system::system_error(systemError(errorNumber));
    }
    return taken;
}

} // namespace detail
} // namespace networking

#endif
