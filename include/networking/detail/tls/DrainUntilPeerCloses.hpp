#ifndef NETWORKING_DETAIL_TLS_DRAINUNTILPEERCLOSES_HPP
#define NETWORKING_DETAIL_TLS_DRAINUNTILPEERCLOSES_HPP

// After a TLS failure that sent the peer an alert: a socket closed with
// bytes of the peer still unread sends a reset, and a reset can make the
// peer's system drop the alert before the peer reads it (a TLS 1.3 client
// has usually written its request by the time the server refuses its
// certificate). So the side that failed stops sending, reads and discards
// until the peer closes, and only then closes. The caller bounds it: closing
// the socket (a deadline) ends the wait.

#include <networking/detail/io/Transfer.hpp>

#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <sys/socket.h>

#include <cerrno>

namespace networking {
namespace detail {

struct DrainUntilPeerCloses
{
    boost::asio::ip::tcp::socket& socket;
    boost::system::error_code failure; // what the handler gets in the end
    bool started = false;

    template <typename Self> void operator()(Self& self, const boost::system::error_code& waitError = {})
    {
        if (!started) {
            started = true;
            boost::system::error_code ignoredError;
            socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignoredError);
        } else if (waitError || !discardAvailable()) {
            return self.complete(failure);
        }
        socket.async_wait(boost::asio::ip::tcp::socket::wait_read, std::move(self));
    }

    // False once the peer has closed or the connection has failed. A few
    // reads per wake-up, so that a peer that keeps sending cannot hold the
    // loop.
    bool discardAvailable()
    {
        char scratch[4096];
        for (int read = 0; read < 16; ++read) {
            const auto got = ::recv(socket.native_handle(), scratch, sizeof scratch, MSG_DONTWAIT);
            if (got <= 0) {
                return got < 0 && (wouldBlock(errno) || errno == EINTR);
            }
        }
        return true;
    }
};

/// Half-closes `socket`, discards what the peer sends until it closes, then
/// completes with `failure`: void(error_code). Nothing on a closed socket.
template <typename CompletionToken>
auto asyncDrainUntilPeerCloses(boost::asio::ip::tcp::socket& socket,
                               const boost::system::error_code& failure,
                               CompletionToken&& token)
{
    return boost::asio::async_compose<CompletionToken, void(boost::system::error_code)>(
        DrainUntilPeerCloses{socket, failure}, token, socket);
}

} // namespace detail
} // namespace networking

#endif
