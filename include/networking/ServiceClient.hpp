#ifndef NETWORKING_SERVICECLIENT_HPP
#define NETWORKING_SERVICECLIENT_HPP

#include <networking/Duration.hpp>
#include <networking/Message.hpp>
#include <networking/Networking.hpp>
#include <networking/Tls.hpp>
#include <networking/Utils.hpp>
#include <networking/detail/client/AsyncCall.hpp>
#include <networking/detail/client/CallBudget.hpp>
#include <networking/detail/client/CallerThreadConnection.hpp>
#include <networking/detail/client/ConnectionPool.hpp>
#include <networking/detail/client/Exchange.hpp>
#include <networking/detail/client/KeptExchange.hpp>
#include <networking/detail/client/LoopConnection.hpp>
#include <networking/detail/client/PoolNaming.hpp>
#include <networking/detail/io/LoopWaiter.hpp>
#include <networking/detail/io/PlainStream.hpp>
#include <networking/detail/message/Framing.hpp>
#include <networking/detail/tls/LoopTlsStream.hpp>
#include <networking/detail/tls/TlsContexts.hpp>
#include <networking/detail/tls/TlsStream.hpp>
#include <networking/detail/tls/TlsStreamTraits.hpp>

#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/basic_resolver_iterator.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace networking {
namespace service {

/// Calls a service: one new connection per call (or, with kept connections,
/// one a call before it left waiting), one request, one response, all within
/// one time budget measured on the monotonic clock. Blocks the
/// calling thread, which does the I/O itself; a call made inside a handler of
/// the client's Networking does it on that loop, which goes on meanwhile.
///
/// Throws boost::system::system_error when resolving, connecting, writing or
/// reading fails or runs out of time (operation_aborted, its what() naming
/// the step that was waiting and the budget: "receive timed out after
/// 2000 ms: Operation canceled"; a connect that failed by itself names
/// where it went: "connect to 127.0.0.1:9999: Connection refused"), or
/// with message_size when a response framed by its head announces more than
/// Options::maxResponseSize ("message of 7100036 bytes exceeds the limit of
/// 4194304"); std::runtime_error when no budget is left before the send or
/// the receive; and whatever the response type's code (emptyBuffer(),
/// remainingSize(), its constructor) throws, as it threw it.
///
/// asyncCall() makes the same exchange without blocking, from any thread and
/// any number at a time, and reports through an Asio completion token.
///
/// Over TLS the exchange is connect, handshake, request, response, the
/// client's close_notify, close; the handshake is inside the budget. The
/// server's certificate must carry the context's server name when it has
/// one, else the host given to the call, else (resolved endpoints) the
/// address connected to. A failure of the TLS layer is a system_error whose
/// code is in boost::asio::error::get_ssl_category(), or
/// boost::asio::ssl::error::stream_truncated; when the server's certificate
/// is refused, what() carries OpenSSL's reason ("certificate has expired").
template <typename Service> class Client
{
public:
    using RequestMessage = typename Service::RequestMessage;
    using ResponseMessage = typename Service::ResponseMessage;
    using Resolver = boost::asio::ip::tcp::resolver;
    using Socket = boost::asio::ip::tcp::socket;
    using Endpoint = boost::asio::ip::tcp::endpoint;
    /// An entry of a resolved list; the call tries it and those after it.
    using EndpointIterator = boost::asio::ip::basic_resolver_iterator<boost::asio::ip::tcp>;

    /// The budget of the overloads that take none.
    inline static const boost::posix_time::time_duration DEFAULT_TIMEOUT = boost::posix_time::seconds(10);

    /// How a client calls. The defaults are those of Client(net).
    struct Options
    {
        /// Null: plaintext. Otherwise every call is TLS as the context says.
        std::shared_ptr<const tls::ClientContext> tls;
        /// The largest response framed by its head (a ResponseMessage with
        /// remainingSize()) that a call takes, head included; a head that
        /// announces more fails the call with message_size before the rest
        /// is read. A fixed-size response is taken whatever it says.
        std::size_t maxResponseSize = message::DEFAULT_MAX_MESSAGE_SIZE;
        /// After a complete response the connection waits for the next call
        /// to the same endpoint (over TLS, with the same name checked), on
        /// any path and any copy of the client, instead of closing. A call
        /// that meets the server's orderly close of a reused connection
        /// before any byte of its response is made once more on a new one,
        /// within its budget; every other failure is reported as without.
        bool keepConnections = false;
        /// A connection that has waited longer is closed, never reused. Keep
        /// it below the server's idle timeout.
        Duration idleTimeout = boost::posix_time::seconds(15);
        /// Waiting connections per endpoint; past this many, the one that
        /// waited longest is closed.
        std::size_t maxIdlePerEndpoint = 16;
    };

    /// What the client's kept connections came to, for all its copies
    /// together. All zero without kept connections.
    struct Statistics
    {
        std::uint64_t opened;  // connections opened
        std::uint64_t reused;  // calls that took a connection an earlier call used (once per call at most)
        std::uint64_t retried; // calls made again on a new connection after the server's orderly close
        std::size_t idle;      // connections waiting now
    };

    explicit Client(Networking& net) : net(net) {}

    /// Calls over TLS as `tls` says; null: plaintext.
    Client(Networking& net, std::shared_ptr<const tls::ClientContext> tls)
        : net(net), clientOptions(callingOver(std::move(tls)))
    {}

    /// Calls as `options` say. Throws std::invalid_argument, before anything
    /// is made, for a maxResponseSize of 0, an idleTimeout that is not a
    /// positive, finite duration or a maxIdlePerEndpoint of 0.
    Client(Networking& net, Options options)
        : net(net), clientOptions(requireValid(std::move(options))), pool(poolFor(clientOptions))
    {}

    /// The options the client was made with.
    const Options& options() const { return clientOptions; }

    /// On any thread; never waits for the loop.
    Statistics statistics() const
    {
        if (!pool) {
            return Statistics{0, 0, 0, 0};
        }
        const auto counts = pool->counts();
        return Statistics{counts.opened, counts.reused, counts.retried, counts.idle};
    }

    ResponseMessage call(const EndpointIterator& serverEndpointIterator, const RequestMessage& request)
    {
        return call(serverEndpointIterator, request, DEFAULT_TIMEOUT);
    }

    ResponseMessage call(const std::string& host, uint16_t port, const RequestMessage& request)
    {
        return call(host, port, request, DEFAULT_TIMEOUT);
    }

    /// Connects to the first endpoint from `serverEndpointIterator` on that
    /// accepts, then sends and receives, all within `timeout`.
    ResponseMessage call(const EndpointIterator& serverEndpointIterator,
                         const RequestMessage& request,
                         boost::posix_time::time_duration timeout)
    {
        return callRange(serverEndpointIterator, EndpointIterator(), request, timeout, std::string());
    }

    /// Resolves `host` (a numeric address is taken as it is) and calls the
    /// service there. Resolution is not charged to `timeout`.
    ResponseMessage call(const std::string& host,
                         uint16_t port,
                         const RequestMessage& request,
                         boost::posix_time::time_duration timeout)
    {
        boost::system::error_code notNumeric;
        const auto address = boost::asio::ip::make_address(host, notNumeric);
        if (!notNumeric) {
            const Endpoint endpoint(address, port);
            return callRange(&endpoint, &endpoint + 1, request, timeout, host);
        }
        // The resolver belongs to the loop: a Networking destroyed meanwhile
        // waits for it to go.
        const detail::LoopWaiter waiting(net);
        Resolver resolver(net.getIoService());
        const auto endpoints = resolver.resolve(host, std::to_string(port), Resolver::address_configured);
        return callRange(endpoints.begin(), endpoints.end(), request, timeout, host);
    }

    /// Starts a call of the service at `host` (resolved asynchronously unless
    /// it is a numeric address) and returns at once. Completes with
    /// void(boost::system::error_code, ResponseMessage) on the loop thread (or
    /// the executor associated with the handler), never inside asyncCall.
    ///
    /// `timeout` runs from this call and covers resolution, connect, send and
    /// receive; when it is used up, or is zero or less, the error is
    /// operation_aborted. A response the message type refuses (its
    /// emptyBuffer(), remainingSize() or constructor throws) is
    /// errc::protocol_error, one beyond Options::maxResponseSize
    /// message_size. On any error the response is value-initialised.
    template <typename CompletionToken>
    auto asyncCall(const std::string& host,
                   uint16_t port,
                   const RequestMessage& request,
                   boost::posix_time::time_duration timeout,
                   CompletionToken&& token)
    {
        const auto budget = detail::CallBudget::startingNow(timeout);
        detail::CallTarget target;
        boost::system::error_code notNumeric;
        const auto address = boost::asio::ip::make_address(host, notNumeric);
        if (notNumeric) {
            target.host = host;
            target.service = std::to_string(port);
        } else {
            target.endpoints.emplace_back(address, port);
        }
        return initiateAsyncCall(std::move(target), request, budget, std::forward<CompletionToken>(token));
    }

    /// As above, trying the endpoints from `serverEndpointIterator` on in order.
    template <typename CompletionToken>
    auto asyncCall(const EndpointIterator& serverEndpointIterator,
                   const RequestMessage& request,
                   boost::posix_time::time_duration timeout,
                   CompletionToken&& token)
    {
        const auto budget = detail::CallBudget::startingNow(timeout);
        detail::CallTarget target;
        target.endpoints.assign(serverEndpointIterator, EndpointIterator());
        return initiateAsyncCall(std::move(target), request, budget, std::forward<CompletionToken>(token));
    }

    /// The four calls above with a std::chrono duration as the budget,
    /// converted by toTimeDuration(): the same rules for zero, negative and
    /// the largest values.
    template <typename Rep, typename Period>
    ResponseMessage call(const EndpointIterator& serverEndpointIterator,
                         const RequestMessage& request,
                         const std::chrono::duration<Rep, Period>& timeout)
    {
        return call(serverEndpointIterator, request, toTimeDuration(timeout));
    }

    template <typename Rep, typename Period>
    ResponseMessage call(const std::string& host,
                         uint16_t port,
                         const RequestMessage& request,
                         const std::chrono::duration<Rep, Period>& timeout)
    {
        return call(host, port, request, toTimeDuration(timeout));
    }

    template <typename Rep, typename Period, typename CompletionToken>
    auto asyncCall(const std::string& host,
                   uint16_t port,
                   const RequestMessage& request,
                   const std::chrono::duration<Rep, Period>& timeout,
                   CompletionToken&& token)
    {
        return asyncCall(host, port, request, toTimeDuration(timeout), std::forward<CompletionToken>(token));
    }

    template <typename Rep, typename Period, typename CompletionToken>
    auto asyncCall(const EndpointIterator& serverEndpointIterator,
                   const RequestMessage& request,
                   const std::chrono::duration<Rep, Period>& timeout,
                   CompletionToken&& token)
    {
        return asyncCall(serverEndpointIterator, request, toTimeDuration(timeout), std::forward<CompletionToken>(token));
    }

private:
    // One initiation type for both transports, since a deferred token's
    // result type names it.
    struct InitiateCall
    {
        boost::asio::io_context* loop;
        std::shared_ptr<const tls::ClientContext> tls;
        std::size_t maxResponseSize;
        std::shared_ptr<detail::ConnectionPool> pool;

        template <typename Handler, typename... Arguments>
        void operator()(Handler&& handler, Arguments&&... arguments) const
        {
            if (tls) {
                detail::InitiateAsyncCall<ResponseMessage, detail::LoopTlsStream>{loop, {tls}, maxResponseSize, pool}(
                    std::forward<Handler>(handler), std::forward<Arguments>(arguments)...);
            } else {
                detail::InitiateAsyncCall<ResponseMessage, detail::PlainLoopStream>{loop, {}, maxResponseSize, pool}(
                    std::forward<Handler>(handler), std::forward<Arguments>(arguments)...);
            }
        }
    };

    template <typename CompletionToken>
    auto initiateAsyncCall(detail::CallTarget target,
                           const RequestMessage& request,
                           const detail::CallBudget& budget,
                           CompletionToken&& token)
    {
        static_assert(std::is_default_constructible<ResponseMessage>::value,
                      "Client::asyncCall needs a default-constructible ResponseMessage: a failed call "
                      "hands its handler a value-initialised response");
        static_assert(std::is_copy_constructible<RequestMessage>::value,
                      "Client::asyncCall needs a copyable RequestMessage: the call keeps a copy until its "
                      "bytes are written");
        // The call keeps a copy of the request, whose data() may view it.
        // The response a failure hands over is made here, on the caller's
        // thread: a default constructor that throws fails asyncCall itself,
        // before anything starts, and never the loop thread.
        return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code, ResponseMessage)>(
            InitiateCall{&net.getIoService(), clientOptions.tls, clientOptions.maxResponseSize, pool},
            token,
            std::move(target),
            request,
            budget,
            ResponseMessage());
    }

    // `host`: the host given to the call, empty for resolved endpoints.
    template <typename Iterator>
    ResponseMessage callRange(const Iterator& begin,
                              const Iterator& end,
                              const RequestMessage& request,
                              boost::posix_time::time_duration timeout,
                              const std::string& host)
    {
        // Inside a handler the waits must go on running the loop, which
        // needs a socket the loop knows. Any other thread does the whole
        // exchange itself, through a stream of its own thread that never
        // wakes the loop; the stream keeps the loop from going away under it.
        const auto& tlsContext = clientOptions.tls;
        if (net.getIoService().get_executor().running_in_this_thread()) {
            if (tlsContext) {
                detail::LoopTlsStream stream(net.getIoService(), *tlsContext);
                detail::LoopConnection<detail::LoopTlsStream> connection(net, stream, host);
                return exchange(connection, begin, end, request, timeout, host);
            }
            Socket socket(net.getIoService());
            detail::LoopConnection<Socket> connection(net, socket, host);
            return exchange(connection, begin, end, request, timeout, host);
        }
        if (tlsContext) {
            detail::TlsStream stream(net, tlsContext, host);
            detail::CallerThreadConnection connection(net, stream);
            return exchange(connection, begin, end, request, timeout, host);
        }
        detail::PlainStream stream(net);
        detail::CallerThreadConnection connection(net, stream);
        return exchange(connection, begin, end, request, timeout, host);
    }

    // The budget starts once the connection's stream is made; each step
    // sees only its deadline (the budget as given is kept for the words of
    // a time-out).
    template <typename Connection, typename Iterator>
    ResponseMessage exchange(Connection& connection,
                             const Iterator& begin,
                             const Iterator& end,
                             const RequestMessage& request,
                             const boost::posix_time::time_duration& timeout,
                             const std::string& host)
    {
        const auto budget = detail::CallBudget::startingNow(timeout);
        if (pool) {
            const auto naming = clientOptions.tls ? detail::PoolNaming::overTls(*clientOptions.tls, host)
                                                  : detail::PoolNaming::plaintext();
            return detail::exchangeKeeping<ResponseMessage>(
                *pool, naming, connection, begin, end, request, budget, clientOptions.maxResponseSize, host);
        }
        detail::openConnection(connection, begin, end, budget, host);
        return detail::exchangeOn<ResponseMessage>(connection, request, budget, clientOptions.maxResponseSize);
    }

    static Options callingOver(std::shared_ptr<const tls::ClientContext> tls)
    {
        Options options;
        options.tls = std::move(tls);
        return options;
    }

    static Options requireValid(Options options)
    {
        detail::requireMessageLimit(options.maxResponseSize, "Client() given maxResponseSize == 0");
        const auto& idleTimeout = options.idleTimeout;
        if (idleTimeout.is_special() || !(boost::posix_time::time_duration(0, 0, 0) < idleTimeout)) {
            throw std::invalid_argument("Client() given idleTimeout <= 0 or not finite");
        }
        if (options.maxIdlePerEndpoint == 0) {
            throw std::invalid_argument("Client() given maxIdlePerEndpoint == 0");
        }
        return options;
    }

    static std::shared_ptr<detail::ConnectionPool> poolFor(const Options& options)
    {
        if (!options.keepConnections) {
            return nullptr;
        }
        return std::make_shared<detail::ConnectionPool>(detail::ConnectionPool::Limits{
            detail::toSteadyDuration(options.idleTimeout), options.maxIdlePerEndpoint});
    }

    Networking& net;
    const Options clientOptions;
    // Shared by every copy and every path; null without kept connections.
    // The last copy to go closes the waiting connections.
    std::shared_ptr<detail::ConnectionPool> pool;
};

} // namespace service
} // namespace networking

#endif
