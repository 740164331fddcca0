#ifndef NETWORKING_DETAIL_CLIENT_LOOPCONNECTION_HPP
#define NETWORKING_DETAIL_CLIENT_LOOPCONNECTION_HPP

#include <networking/Networking.hpp>
#include <networking/Utils.hpp>
#include <networking/detail/io/Clock.hpp>
#include <networking/detail/io/StreamTraits.hpp>
#include <networking/detail/tls/TlsStreamTraits.hpp>

#include <string>

namespace networking {
namespace detail {

/// The connection of a blocking call made inside a handler of the loop
/// (Exchange.hpp): every step a nested wait on a stream the loop knows, so
/// that the loop goes on meanwhile. Stream: the plaintext socket, or a
/// stream that needs a handshake (LoopTlsStream), whose failures are then
/// named as its caller-thread form names them.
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
        transfer("TLS write", [&] {
            utils::detail::writeWithin(net, stream, buffers, deadline);
        });
    }

    template <typename MutableBufferSequence>
    void read(const MutableBufferSequence& buffers, SteadyClock::time_point deadline)
    {
        transfer("TLS read", [&] {
            utils::detail::readWithin(net, stream, buffers, deadline);
        });
    }

    void finish() noexcept
    {
        if constexpr (NeedsHandshake<Stream>::value) {
            ClientHandshake<Stream>::closeNow(stream);
        }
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
};

} // namespace detail
} // namespace networking

#endif
