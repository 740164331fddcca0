#ifndef NETWORKING_DETAIL_SERVER_CONNECTIONCLOSE_HPP
#define NETWORKING_DETAIL_SERVER_CONNECTIONCLOSE_HPP

// How a server ends a kept connection, so that its client can tell the two
// ends apart. Between exchanges it closes in order: over TLS a close_notify
// first, then a FIN, then it reads and discards until the peer closes (or a
// short bound passes), so that no byte of the peer's left unread turns the
// close into a reset. After a failed exchange it resets: a kept connection
// is set to reset on close as soon as its first exchange has begun (after
// the handshake, over TLS), so that every way a failure closes it (a
// deadline, an error, the exchange's end) resets it, and only the orderly
// close sets it back first.

#include <networking/detail/io/StreamTraits.hpp>
#include <networking/detail/tls/DrainUntilPeerCloses.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <type_traits>
#include <utility>

namespace networking {
namespace detail {

/// From now on, closing `fd` sends a reset (SO_LINGER {1, 0}).
void resetOnClose(int fd) noexcept;

/// Closing `fd` sends a FIN again after what is queued (the default linger).
void finishOnClose(int fd) noexcept;

/// The TCP socket under `stream`: the stream itself in plaintext.
template <typename Stream> boost::asio::ip::tcp::socket& socketOf(Stream& stream)
{
    if constexpr (std::is_same<Stream, boost::asio::ip::tcp::socket>::value) {
        return stream;
    } else {
        return stream.lowest_layer();
    }
}

namespace closing {

// A close_notify that the socket could not take at once: sent when it can,
// for as long as a drain would wait, then the drain.
template <typename Stream>
class CloseNotifyThenDrain : public std::enable_shared_from_this<CloseNotifyThenDrain<Stream>>
{
public:
    explicit CloseNotifyThenDrain(Stream&& stream)
        : stream(std::move(stream)), limit(this->stream.lowest_layer().get_executor())
    {}

    void start()
    {
        limit.expires_after(PEER_DRAIN_LIMIT);
        limit.async_wait([self = this->shared_from_this()](const boost::system::error_code& error) {
            if (!error) {
                boost::system::error_code ignoredError;
                self->stream.lowest_layer().close(ignoredError);
            }
        });
        ServerClosing<Stream>::async(stream,
                                     [self = this->shared_from_this()](const boost::system::error_code&) {
                                         try {
                                             self->limit.cancel();
                                         } catch (...) {
                                             // The limit then closes a socket the drain has taken: nothing.
                                         }
                                         self->drain();
                                     });
    }

    void drain() noexcept
    {
        auto& socket = socketOf(stream);
        if (socket.is_open()) {
            finishOnClose(socket.native_handle());
        }
        drainUntilPeerCloses(std::move(socket));
    }

private:
    Stream stream;
    boost::asio::steady_timer limit;
};

} // namespace closing

/// Ends a kept connection between exchanges, in order (above): takes the
/// stream's socket over and returns at once, the rest runs on the loop. A
/// stream whose socket is closed already is left as it is. Loop thread.
template <typename Stream> void closeInOrder(Stream& stream) noexcept
{
    auto& socket = socketOf(stream);
    if (!socket.is_open()) {
        return;
    }
    if constexpr (NeedsHandshake<Stream>::value) {
        if (!ServerClosing<Stream>::now(stream)) {
            std::shared_ptr<closing::CloseNotifyThenDrain<Stream>> pending;
            try {
                pending = std::make_shared<closing::CloseNotifyThenDrain<Stream>>(std::move(stream));
                pending->start();
            } catch (...) {
                if (pending) {
                    pending->drain();
                }
                // Memory ran out before the stream was taken: without its
                // close_notify, then.
            }
            if (pending) {
                return;
            }
        }
    }
    finishOnClose(socket.native_handle());
    drainUntilPeerCloses(std::move(socket));
}

} // namespace detail
} // namespace networking

#endif
