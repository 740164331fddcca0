#include <networking/detail/io/Transfer.hpp>
#include <networking/detail/tls/DrainUntilPeerCloses.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <utility>

namespace networking {
namespace detail {
namespace {

using Socket = boost::asio::ip::tcp::socket;

// Two waits, whichever ends first closes: the peer's close (or anything
// else the socket has to say) and the limit. Each pending handler holds the
// drain; it goes with the last of them.
class PeerDrain : public std::enable_shared_from_this<PeerDrain>
{
public:
    explicit PeerDrain(Socket&& connection) : socket(std::move(connection)), limit(socket.get_executor()) {}

    void start(SteadyClock::duration longest)
    {
        boost::system::error_code ignoredError;
        socket.shutdown(Socket::shutdown_send, ignoredError);
        limit.expires_after(longest);
        limit.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
            if (!error) {
                self->close();
            }
        });
        awaitPeer();
    }

    void close() noexcept
    {
        boost::system::error_code ignoredError;
        socket.close(ignoredError);
        try {
            limit.cancel();
        } catch (const boost::system::system_error&) {
            // The limit then passes and closes a closed socket: nothing.
        }
    }

private:
    void awaitPeer()
    {
        socket.async_wait(Socket::wait_read, [self = shared_from_this()](const boost::system::error_code& error) {
            if (error || !self->discardAvailable()) {
                self->close();
                return;
            }
            try {
                self->awaitPeer();
            } catch (...) {
                self->close();
            }
        });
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

    Socket socket;
    boost::asio::steady_timer limit;
};

} // namespace

void drainUntilPeerCloses(Socket&& socket, SteadyClock::duration limit) noexcept
{
    if (!socket.is_open()) {
        return;
    }
    std::shared_ptr<PeerDrain> drain;
    try {
        drain = std::make_shared<PeerDrain>(std::move(socket));
        drain->start(limit);
    } catch (...) {
        if (drain) {
            drain->close();
        } else {
            boost::system::error_code ignoredError;
            socket.close(ignoredError);
        }
    }
}

} // namespace detail
} // namespace networking
