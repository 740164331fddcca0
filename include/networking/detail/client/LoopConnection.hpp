#ifndef NETWORKING_DETAIL_CLIENT_LOOPCONNECTION_HPP
#define NETWORKING_DETAIL_CLIENT_LOOPCONNECTION_HPP

#include <networking/Networking.hpp>
#include <networking/Utils.hpp>
#include <networking/detail/client/KeptConnection.hpp>
#include <networking/detail/client/KeptStreams.hpp>
#include <networking/detail/io/Clock.hpp>
#include <networking/detail/io/StreamTraits.hpp>
#include <networking/detail/tls/TlsStreamTraits.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace networking {
namespace detail {

/// The connection of a blocking call made inside a handler of the loop
/// (Exchange.hpp): every step a nested wait on a stream the loop knows, so
/// that the loop goes on meanwhile. Stream: the plaintext socket, or a
/// stream that needs a handshake (LoopTlsStream), whose failures are then
/// named as its caller-thread form names them. On kept connections
/// (KeptExchange.hpp) it also takes up and gives back a connection, and tells
/// whether the peer closed before any byte of the response.
template <typename Stream> class LoopConnection
{
public:
    /// `host`: the host given to the call, which the handshake checks the
    /// server against; empty for resolved endpoints.
    LoopConnection(Networking& net, Stream& stream, const std::string& host) : net(net), stream(stream), host(host)
    {}

    template <typename Iterator>
    void connect(const Iterator& begin, const Iterator& end, SteadyClock::time_point deadline)
    {
        keptPeer.reset();
        utils::detail::connectWithin(net, stream.lowest_layer(), begin, end, deadline);
    }

    void handshake(SteadyClock::time_point deadline)
    {
        if constexpr (NeedsHandshake<Stream>::value) {
            ClientHandshake<Stream>::within(net, stream, host, deadline);
        }
    }

    template <typename ConstBufferSequence>
    void write(const ConstBufferSequence& buffers, SteadyClock::time_point deadline)
    {
        responseBytes = 0;
        transfer("TLS write", [&] {
            utils::detail::writeWithin(net, stream, buffers, deadline);
        });
    }

    template <typename MutableBufferSequence>
    void read(const MutableBufferSequence& buffers, SteadyClock::time_point deadline)
    {
        if (!keeping) {
            transfer("TLS read", [&] {
                utils::detail::readWithin(net, stream, buffers, deadline);
            });
            return;
        }
        // The same wait, counting what arrives: the handler may run after a
        // time-out has given the read up, so the count lives as long as it.
        const auto received = std::make_shared<std::size_t>(0);
        auto countingRead = [received](auto& readStream, const auto& readBuffers, auto&& handler) {
            boost::asio::async_read(readStream,
                                    readBuffers,
                                    [received, handler = std::forward<decltype(handler)>(handler)](
                                        const boost::system::error_code& error, std::size_t transferred) mutable {
                                        *received = transferred;
                                        handler(error, transferred);
                                    });
        };
        try {
            transfer("TLS read", [&] {
                utils::detail::timedOperation(net, countingRead, stream, deadline, buffers);
            });
        } catch (const boost::system::system_error& failure) {
            closedBeforeResponse = failure.code() == boost::asio::error::eof && responseBytes + *received == 0;
            throw;
        }
        responseBytes += *received;
    }

    void finish() noexcept
    {
        if constexpr (NeedsHandshake<Stream>::value) {
            if (!keeping) {
                ClientHandshake<Stream>::closeNow(stream);
            }
        }
    }

    /// From here on the connection is given back after a complete response,
    /// with no close_notify.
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
    template <typename Step> void transfer(const char* operation, Step step)
    {
        if constexpr (NeedsHandshake<Stream>::value) {
            namingTlsFailure(stream, operation, step);
        } else {
            (void)operation;
            step();
        }
    }

    Networking& net;
    Stream& stream;
    const std::string& host;
    bool keeping = false;
    bool closedBeforeResponse = false;
    std::size_t responseBytes = 0; // since the request went out
    std::optional<boost::asio::ip::tcp::endpoint> keptPeer;
};

} // namespace detail
} // namespace networking

#endif
