#ifndef NETWORKING_DETAIL_IO_STREAMTRAITS_HPP
#define NETWORKING_DETAIL_IO_STREAMTRAITS_HPP

// What an exchange on the loop needs to know of its transport. An exchange is
// written once against a stream: the plaintext TCP socket itself, or a layer
// over one. Either offers lowest_layer() (the TCP socket that connects,
// accepts and closes) and the read/write operations that boost::asio::
// async_read and async_write use; a layer that has to negotiate before the
// first byte of the exchange says so here and brings its own handshake, and
// its own last message after the response. TlsStreamTraits.hpp says it all for
// the TLS stream.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <type_traits>

namespace networking {
namespace detail {

/// True for a stream that needs a handshake after connect or accept.
template <typename Stream> struct NeedsHandshake : std::false_type
{};

/// What a stream for which NeedsHandshake holds brings: the server side of its
/// handshake on a connected lowest layer, as
///     static constexpr const char* STEP // its name in a report ("TLS handshake")
///     static void async(Stream&, Handler) // Handler(const error_code&)
///     static void within(Networking&, Stream&, const time_duration& timeout)
/// the first for an exchange that waits for nothing, the second for one that
/// waits on the loop thread (throwing boost::system::system_error as the
/// timed operations do).
template <typename Stream> struct ServerHandshake;

/// What a stream for which NeedsHandshake holds sends after the response, in
/// the same two forms as ServerHandshake (no error for a stream that has
/// nothing to send), and a third for a kept connection that the server ends
/// between exchanges, which sends it only if the socket takes it at once:
///     static bool now(Stream&) noexcept // false: it would have to wait
template <typename Stream> struct ServerClosing;

/// What a stream for which NeedsHandshake holds brings for a kept connection
/// between two exchanges, once bytes have come on its socket: whether the
/// stream holds the peer's bytes already (which no wait for the socket would
/// report), and the wait until the next request's first byte can be read,
/// leaving it to be read, or the peer's orderly close (eof), in the two
/// forms of ServerHandshake:
///     static bool hasBufferedInput(const Stream&)
///     static void async(Stream&, Handler) // Handler(const error_code&)
///     static void within(Networking&, Stream&, const time_duration& timeout)
/// A stream whose bytes are those of its descriptor needs none of it: a look
/// at the descriptor says all.
template <typename Stream> struct ServerNextRequest;

/// How a server makes the stream of each connection it accepts, as
///     Stream operator()(boost::asio::io_context&) const
template <typename Stream> struct ServerStreamFactory;

template <> struct ServerStreamFactory<boost::asio::ip::tcp::socket>
{
    boost::asio::ip::tcp::socket operator()(boost::asio::io_context& loop) const
    {
        return boost::asio::ip::tcp::socket(loop);
    }
};

/// How a client makes the stream of a call, as
///     Stream operator()(boost::asio::io_context&) const
template <typename Stream> struct ClientStreamFactory;

template <> struct ClientStreamFactory<boost::asio::ip::tcp::socket>
{
    boost::asio::ip::tcp::socket operator()(boost::asio::io_context& loop) const
    {
        return boost::asio::ip::tcp::socket(loop);
    }
};

/// What a stream for which NeedsHandshake holds brings for a client: the
/// client side of its handshake on a connected lowest layer, first prepared
/// to check the server against `host` (the host given to the call; empty:
/// the address connected to), which never throws, so that nothing fails
/// once a handler has been given away; and its last message after the
/// response, sent only if it can go at once:
///     static error_code prepare(Stream&, const std::string& host) noexcept
///     static void async(Stream&, Handler) // Handler(const error_code&)
///     static void within(Networking&, Stream&, const std::string& host, const Limit&)
///     static void closeNow(Stream&) noexcept
/// `within` both prepares and waits on the loop thread (throwing
/// boost::system::system_error as the timed operations do), until a limit
/// that is a timeout or a deadline on the monotonic clock.
template <typename Stream> struct ClientHandshake;

/// True for a stream whose bytes are the bytes on its descriptor, so that a
/// transfer may go straight to the descriptor with a system call of its own
/// (a layer that transforms the bytes must say false).
template <typename Stream> struct PlainOnDescriptor : std::false_type
{};

template <> struct PlainOnDescriptor<boost::asio::ip::tcp::socket> : std::true_type
{};

/// The stream of a plaintext exchange on the loop.
using PlainLoopStream = boost::asio::ip::tcp::socket;

} // namespace detail
} // namespace networking

#endif
