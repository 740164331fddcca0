#ifndef NETWORKING_DETAIL_CLIENT_LOOPCONNECTION_HPP
#define NETWORKING_DETAIL_CLIENT_LOOPCONNECTION_HPP

#include <networking/Networking.hpp>
#include <networking/Utils.hpp>
#include <networking/detail/client/KeepableConnection.hpp>
#include <networking/detail/io/Clock.hpp>
#include <networking/detail/io/StreamTraits.hpp>
#include <networking/detail/tls/TlsStreamTraits.hpp>

#include <boost/asio/read.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace networking {
namespace detail {

/// The connection of a blocking call made inside a handler of the loop
/// (Exchange.hpp): every step a nested wait on a stream the loop knows, so
/// that the loop goes on meanwhile. Stream: the plaintext socket, or a
/// stream that needs a handshake (LoopTlsStream), whose failures are then
/// named as its caller-thread form names them; on kept connections also a
/// KeepableConnection.
template <typename Stream> class LoopConnection : public KeepableConnection<Stream>
{
    using Keepable = KeepableConnection<Stream>;
    using Keepable::stream;

public:
    /// `host`: the host given to the call, which the handshake checks the
    /// server against; empty for resolved endpoints.
    LoopConnection(Networking& net, Stream& stream, const std::string& host) : Keepable(stream), net(net), host(host)
    {}

    template <typename Iterator>
    void connect(const Iterator& begin, const Iterator& end, SteadyClock::time_point deadline)
    {
        this->connecting();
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
        this->requestGoesOut();
        transfer("TLS write", [&] {
            utils::detail::writeWithin(net, stream, buffers, deadline);
        });
    }

    template <typename MutableBufferSequence>
    void read(const MutableBufferSequence& buffers, SteadyClock::time_point deadline)
    {
        if (!this->keeps()) {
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
            this->responseReadFailed(failure, *received);
            throw;
        }
        this->responseRead(*received);
    }

    void finish() noexcept
    {
        if constexpr (NeedsHandshake<Stream>::value) {
            if (!this->keeps()) {
                ClientHandshake<Stream>::closeNow(stream);
            }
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
    const std::string& host;
};

} // namespace detail
} // namespace networking

#endif
