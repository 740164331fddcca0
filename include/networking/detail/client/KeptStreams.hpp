#ifndef NETWORKING_DETAIL_CLIENT_KEPTSTREAMS_HPP
#define NETWORKING_DETAIL_CLIENT_KEPTSTREAMS_HPP

// How each stream of a call takes up a kept connection, gives one back after
// a complete response, and starts over on a new connection: the caller's
// thread's streams (PlainStream, TlsStream) and the loop's (the plaintext
// socket, LoopTlsStream). A connection that one path gave back, any other
// path can take up.

#include <networking/detail/client/KeptConnection.hpp>
#include <networking/detail/io/Clock.hpp>
#include <networking/detail/io/PlainStream.hpp>
#include <networking/detail/io/Transfer.hpp>
#include <networking/detail/tls/LoopTlsStream.hpp>
#include <networking/detail/tls/TlsStream.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>

#include <optional>
#include <utility>

namespace networking {
namespace detail {

inline void adoptKept(PlainStream& stream, KeptConnection connection)
{
    stream.adopt(connection.takeDescriptor());
}

inline void adoptKept(TlsStream& stream, KeptConnection connection)
{
    stream.adopt(connection.takeTls());
}

/// Throws boost::system::system_error when the loop cannot take the
/// descriptor (which is closed then).
inline void adoptKept(boost::asio::ip::tcp::socket& socket, KeptConnection connection)
{
    boost::system::error_code ignoredError;
    socket.close(ignoredError);
    auto descriptor = connection.takeDescriptor();
    boost::system::error_code refused;
    socket.assign(connection.peer().protocol(), descriptor.get(), refused);
    if (refused) {
        throw boost::system::system_error(refused, "taking over a kept connection");
    }
    descriptor.release();
}

inline void adoptKept(LoopTlsStream& stream, KeptConnection connection)
{
    const auto protocol = connection.peer().protocol();
    stream.adopt(connection.takeTls(), protocol);
}

/// The peer of a connection given back: `known` when the call took it from
/// the pool, else the endpoint its descriptor is connected to. Throws
/// boost::system::system_error when it is connected no more.
inline boost::asio::ip::tcp::endpoint peerOf(int descriptor,
                                             const std::optional<boost::asio::ip::tcp::endpoint>& known)
{
    if (known) {
        return *known;
    }
    boost::asio::ip::tcp::endpoint peer;
    if (const auto error = connectedPeer(descriptor, peer)) {
        throw boost::system::system_error(error, "getpeername");
    }
    return peer;
}

/// Each giveUpKept() takes the connection out of the stream after a
/// complete response; `known`: its peer when the call took it from the pool.
inline KeptConnection giveUpKept(PlainStream& stream, const std::optional<boost::asio::ip::tcp::endpoint>& known)
{
    auto descriptor = stream.release();
    const auto peer = peerOf(descriptor.get(), known);
    return KeptConnection(peer, std::move(descriptor), SteadyClock::now());
}

inline KeptConnection giveUpKept(TlsStream& stream, const std::optional<boost::asio::ip::tcp::endpoint>& known)
{
    auto connection = stream.release();
    const auto peer = peerOf(connection.descriptor.get(), known);
    return KeptConnection(peer, std::move(connection), SteadyClock::now());
}

inline KeptConnection giveUpKept(boost::asio::ip::tcp::socket& socket,
                                 const std::optional<boost::asio::ip::tcp::endpoint>& known)
{
    OwnedDescriptor descriptor(socket.release());
    const auto peer = peerOf(descriptor.get(), known);
    return KeptConnection(peer, std::move(descriptor), SteadyClock::now());
}

inline KeptConnection giveUpKept(LoopTlsStream& stream, const std::optional<boost::asio::ip::tcp::endpoint>& known)
{
    auto connection = stream.release();
    const auto peer = peerOf(connection.descriptor.get(), known);
    return KeptConnection(peer, std::move(connection), SteadyClock::now());
}

/// Each startOverKept() closes a kept connection the peer closed before it
/// answered and readies the stream for a new one.
inline void startOverKept(CallerThreadStream& stream)
{
    stream.close();
}

inline void startOverKept(boost::asio::ip::tcp::socket& socket)
{
    boost::system::error_code ignoredError;
    socket.close(ignoredError);
}

inline void startOverKept(LoopTlsStream& stream)
{
    stream.startOver();
}

} // namespace detail
} // namespace networking

#endif
