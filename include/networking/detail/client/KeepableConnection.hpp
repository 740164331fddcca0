#ifndef NETWORKING_DETAIL_CLIENT_KEEPABLECONNECTION_HPP
#define NETWORKING_DETAIL_CLIENT_KEEPABLECONNECTION_HPP

#include <networking/detail/client/KeptConnection.hpp>
#include <networking/detail/client/KeptStreams.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <optional>
#include <utility>

namespace networking {
namespace detail {

/// What both connections of a blocking call (CallerThreadConnection,
/// LoopConnection) do on kept connections (KeptExchange.hpp): take up a
/// connection and give it back after a complete response, and tell whether
/// the peer closed before any byte of the response. The connection itself
/// counts the bytes of the response as its reads end.
template <typename Stream> class KeepableConnection
{
public:
    /// From here on the connection is given back after a complete response
    /// (a TLS stream with no close_notify).
    void keepAfterResponse() noexcept { keeping = true; }

    /// Goes on with a connection an earlier call kept.
    void adopt(KeptConnection connection)
    {
        keptPeer = connection.peer();
        adoptKept(stream, std::move(connection));
    }

    /// The connection, after a complete response.
    KeptConnection giveUp() { return giveUpKept(stream, keptPeer); }

    /// True when the last read ended with the peer's orderly close (eof)
    /// before any byte of the response had come.
    bool peerClosedBeforeResponse() const noexcept { return closedBeforeResponse; }

    /// Closes the connection, for a new one to be made.
    void startOver()
    {
        keptPeer.reset();
        closedBeforeResponse = false;
        startOverKept(stream);
    }

protected:
    explicit KeepableConnection(Stream& stream) noexcept : stream(stream) {}

    bool keeps() const noexcept { return keeping; }

    /// A new connection is about to be made: it was kept for no one.
    void connecting() noexcept { keptPeer.reset(); }

    /// The request goes out: nothing of its response has come yet.
    void requestGoesOut() noexcept { responseBytes = 0; }

    /// A read of the response ended with `received` bytes.
    void responseRead(std::size_t received) noexcept { responseBytes += received; }

    /// A read of the response failed after `received` bytes.
    void responseReadFailed(const boost::system::system_error& failure, std::size_t received) noexcept
    {
        closedBeforeResponse = failure.code() == boost::asio::error::eof && responseBytes + received == 0;
    }

    Stream& stream;

private:
    bool keeping = false;
    bool closedBeforeResponse = false;
    std::size_t responseBytes = 0; // since the request went out
    std::optional<boost::asio::ip::tcp::endpoint> keptPeer;
};

} // namespace detail
} // namespace networking

#endif
