#ifndef NETWORKING_DETAIL_SERIALSERVERENGINE_HPP
#define NETWORKING_DETAIL_SERIALSERVERENGINE_HPP

#include <networking/Message.hpp>
#include <networking/Networking.hpp>
#include <networking/detail/Clock.hpp>
#include <networking/detail/ExchangeFailure.hpp>
#include <networking/detail/ServerEngine.hpp>
#include <networking/detail/ServerState.hpp>
#include <networking/detail/StreamTraits.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <utility>
#include <memory>
#include <mutex>

namespace networking {
namespace detail {

/// One exchange at a time: accept, receive one request, call the request
/// callback, send its response, close; the next accept is armed only then.
/// The exchange's transfers wait on the loop thread (nested waits), so other
/// handlers of the loop go on meanwhile. A server serving this way always has
/// exactly one accept pending or one exchange in progress.
template <typename Request, typename Response, typename Callbacks, typename Stream>
class SerialServerEngine final : public ServerEngine
{
public:
    SerialServerEngine(Networking& net,
                       ServerState<Callbacks>& state,
                       const boost::posix_time::time_duration& requestTimeout,
                       const boost::posix_time::time_duration& responseTimeout,
                       ServerStreamFactory<Stream> makeStream = {})
        : net(net), state(state), requestTimeout(requestTimeout), responseTimeout(responseTimeout),
          makeStream(std::move(makeStream))
    {}

    void startLocked(const std::shared_ptr<void>& owner) override { acceptLocked(owner, state.generation); }

    void stopLocked() noexcept override {}

private:
    using Endpoint = boost::asio::ip::tcp::endpoint;

    // The one place that accepts. Called with the mutex held.
    void acceptLocked(const std::shared_ptr<void>& owner, unsigned long armedGeneration)
    {
        auto stream = std::make_shared<Stream>(makeStream(net.getIoService()));
        auto& socket = stream->lowest_layer();
        state.acceptor.async_accept(
            socket, [owner, this, armedGeneration, stream](const boost::system::error_code& acceptError) {
                onAccepted(owner, armedGeneration, acceptError, *stream);
            });
    }

    void onAccepted(const std::shared_ptr<void>& owner,
                    unsigned long armedGeneration,
                    const boost::system::error_code& acceptError,
                    Stream& stream)
    {
        const auto callbacks = state.callbacksOf(armedGeneration);
        if (!callbacks) {
            return; // stopped or moved meanwhile; the connection closes unread
        }
        if (acceptError) {
            // Stays listening but accepts nothing until advertised again.
            reportExchangeFailure(std::make_exception_ptr(boost::system::system_error(acceptError)),
                                  callbacks->onNetworkError);
            return;
        }
        serve(*callbacks, stream);

        std::exception_ptr armFailure;
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            if (state.isCurrentLocked(armedGeneration)) {
                try {
                    acceptLocked(owner, armedGeneration);
                } catch (...) {
                    armFailure = std::current_exception(); // ends accepting, as an accept error does
                }
            }
        }
        if (armFailure) {
            reportExchangeFailure(armFailure, callbacks->onNetworkError);
        }
        // The connection closes when the handler's stream goes.
    }

    // Decoding the request, the request callback and encoding the response
    // are user code fed by the peer: whatever they throw costs this connection
    // only and never escapes into the loop. The response lives until its
    // bytes are written, for a data() that returns a view of them.
    // A stream with a handshake spends the request timeout on the handshake
    // and the request together, and the response timeout on the response and
    // the stream's last message together.
    void serve(const Callbacks& callbacks, Stream& stream)
    {
        try {
            auto requestLeft = requestTimeout;
            if constexpr (NeedsHandshake<Stream>::value) {
                const auto started = SteadyClock::now();
                ServerHandshake<Stream>::within(net, stream, requestTimeout);
                requestLeft = timeLeft(requestTimeout, started);
            }
            const auto request = message::receive<Request>(net, stream, requestLeft);
            const typename Callbacks::Peer peer{stream.lowest_layer().remote_endpoint(),
                                                PeerCertificateOf<Stream>::get(stream)};
            const Response response = callbacks.onRequestReceived(peer, request);
            if constexpr (NeedsHandshake<Stream>::value) {
                const auto started = SteadyClock::now();
                message::send(net, stream, response, responseTimeout);
                ServerClosing<Stream>::within(net, stream, timeLeft(responseTimeout, started));
            } else {
                message::send(net, stream, response, responseTimeout);
            }
        } catch (...) {
            reportExchangeFailure(std::current_exception(), callbacks.onNetworkError);
        }
    }

    // What is left of `timeout` since `started`: operation_aborted, as a
    // deadline would say, when nothing is.
    static boost::posix_time::time_duration timeLeft(const boost::posix_time::time_duration& timeout,
                                                     SteadyClock::time_point started)
    {
        const auto left = timeout - toTimeDuration(SteadyClock::now() - started);
        if (!(boost::posix_time::time_duration(0, 0, 0) < left)) {
            throw boost::system::system_error(boost::asio::error::operation_aborted);
        }
        return left;
    }

    Networking& net;
    ServerState<Callbacks>& state;
    const boost::posix_time::time_duration requestTimeout;
    const boost::posix_time::time_duration responseTimeout;
    const ServerStreamFactory<Stream> makeStream;
};

} // namespace detail
} // namespace networking

#endif
