#ifndef NETWORKING_DETAIL_CLIENT_CALLERTHREADCONNECTION_HPP
#define NETWORKING_DETAIL_CLIENT_CALLERTHREADCONNECTION_HPP

#include <networking/Networking.hpp>
#include <networking/Utils.hpp>
#include <networking/detail/client/KeptConnection.hpp>
#include <networking/detail/client/KeptStreams.hpp>
#include <networking/detail/io/CallerThreadStream.hpp>
#include <networking/detail/io/Clock.hpp>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <optional>
#include <utility>

namespace networking {
namespace detail {

/// The connection of a blocking call on a thread other than the loop
/// thread (Exchange.hpp): a stream of that thread, which does its own I/O
/// and never wakes the loop (PlainStream, TlsStream). On kept connections
/// (KeptExchange.hpp) it also takes up and gives back a connection, and tells
/// whether the peer closed before any byte of the response.
template <typename Stream> class CallerThreadConnection
{
public:
    CallerThreadConnection(Networking& net, Stream& stream) : net(net), stream(stream) {}

    template <typename Iterator>
    void connect(const Iterator& begin, const Iterator& end, SteadyClock::time_point deadline)
    {
        keptPeer.reset();
        utils::detail::connectWithin(net, stream, begin, end, deadline);
    }

    void handshake(SteadyClock::time_point deadline) { stream.handshake(deadline); }

    template <typename ConstBufferSequence>
    void write(const ConstBufferSequence& buffers, SteadyClock::time_point deadline)
    {
        responseBytes = 0;
        utils::detail::writeWithin(net, stream, buffers, deadline);
    }

    template <typename MutableBufferSequence>
    void read(const MutableBufferSequence& buffers, SteadyClock::time_point deadline)
    {
        if (!keeping) {
            utils::detail::readWithin(net, stream, buffers, deadline);
            return;
        }
        const auto last = boost::asio::buffer_sequence_end(buffers);
        for (auto next = boost::asio::buffer_sequence_begin(buffers); next != last; ++next) {
            const boost::asio::mutable_buffer buffer(*next);
            std::size_t received = 0;
            try {
                stream.readAllCounting(buffer.data(), buffer.size(), deadline, received);
            } catch (const boost::system::system_error& failure) {
                closedBeforeResponse = failure.code() == boost::asio::error::eof && responseBytes + received == 0;
                throw;
            }
            responseBytes += received;
        }
    }

    // A TLS stream sends its close_notify when it closes, and not at all
    // when it gives its connection back.
    void finish() noexcept {}

    /// From here on the connection is given back after a complete response.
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

private:
    Networking& net;
    Stream& stream;
    bool keeping = false;
    bool closedBeforeResponse = false;
    std::size_t responseBytes = 0; // since the request went out
    std::optional<boost::asio::ip::tcp::endpoint> keptPeer;
};

} // namespace detail
} // namespace networking

#endif
