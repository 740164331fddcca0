#ifndef NETWORKING_DETAIL_STREAMTRAITS_HPP
#define NETWORKING_DETAIL_STREAMTRAITS_HPP

// What an exchange on the loop needs to know of its transport. An exchange is
// written once against a stream: the plaintext TCP socket itself, or a layer
// over one. Either offers lowest_layer() (the TCP socket that connects,
// accepts and closes) and the read/write operations that boost::asio::
// async_read and async_write use; a layer that has to negotiate before the
// first byte of the exchange says so here and brings its own handshake.

#include <boost/asio/ip/tcp.hpp>

#include <type_traits>

namespace networking {
namespace detail {

/// True for a stream that needs a handshake after connect or accept.
template <typename Stream> struct NeedsHandshake : std::false_type
{};

/// The stream of a plaintext exchange on the loop.
using PlainLoopStream = boost::asio::ip::tcp::socket;

} // namespace detail
} // namespace networking

#endif
