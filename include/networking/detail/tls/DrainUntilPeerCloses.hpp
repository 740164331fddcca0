#ifndef NETWORKING_DETAIL_TLS_DRAINUNTILPEERCLOSES_HPP
#define NETWORKING_DETAIL_TLS_DRAINUNTILPEERCLOSES_HPP

// After a TLS failure that sent the peer an alert: a socket closed with
// bytes of the peer still unread sends a reset, and a reset can make the
// peer's system drop the alert before the peer reads it (a TLS 1.3 client
// has usually written its request by the time the server refuses its
// certificate). So the side that failed stops sending, reads and discards
// until the peer closes, and only then closes.
//
// The drain is no part of the exchange that failed: that one is over and
// reported before the drain begins, and the drain runs on the loop beside
// whatever comes next. It is bounded on its own, so that a peer that never
// closes costs a descriptor for a fraction of a second and nothing else.

#include <networking/detail/io/Clock.hpp>

#include <boost/asio/ip/tcp.hpp>

#include <chrono>

namespace networking {
namespace detail {

/// How long a drain waits for the peer to close: enough for an alert to
/// cross any link a request would, short against any exchange's timeout.
constexpr SteadyClock::duration PEER_DRAIN_LIMIT = std::chrono::milliseconds(250);

/// Takes `socket` over: half-closes it, discards what the peer sends until
/// the peer closes, the connection fails or `limit` has passed, then closes
/// it. Returns at once; call it on the socket's loop thread. The drain is
/// owned by its own pending handlers, so a loop that ends destroys it with
/// them and the socket is closed then. A socket that is not open, or a drain
/// that cannot be started (memory), is closed at once.
void drainUntilPeerCloses(boost::asio::ip::tcp::socket&& socket,
                          SteadyClock::duration limit = PEER_DRAIN_LIMIT) noexcept;

} // namespace detail
} // namespace networking

#endif
