#ifndef NETWORKING_DETAIL_SERVER_NEXTREQUEST_HPP
#define NETWORKING_DETAIL_SERVER_NEXTREQUEST_HPP

// What a kept connection waits for between two exchanges, as both engines
// look for it: the first byte of the next request, or the peer's close.

#include <networking/detail/io/StreamTraits.hpp>
#include <networking/detail/io/Transfer.hpp>

#include <boost/asio/error.hpp>

namespace networking {
namespace detail {

enum class NextRequest
{
    came,       // a byte of it is there to be read: its exchange begins
    notYet,     // nothing has come: wait until the socket is readable
    peerClosed, // the peer closed (or reset) the connection with nothing before
};

/// Looks at a waiting connection's stream without waiting and without taking
/// anything. A readiness wait of the loop reports only what comes after it
/// began, so a connection looks first and waits only when nothing has come.
/// Over TLS, bytes that the stream has already taken off the socket count as
/// come, and any byte on the socket too: whether it is the request or the
/// peer's close_notify, the exchange's first step tells.
template <typename Stream> NextRequest lookForNextRequest(Stream& stream) noexcept
{
    if constexpr (NeedsHandshake<Stream>::value) {
        if (ServerNextRequest<Stream>::hasBufferedInput(stream)) {
            return NextRequest::came;
        }
    }
    const auto seen = peekAvailable(stream.lowest_layer().native_handle());
    if (!seen) {
        return NextRequest::came;
    }
    return seen == boost::asio::error::would_block ? NextRequest::notYet : NextRequest::peerClosed;
}

} // namespace detail
} // namespace networking

#endif
