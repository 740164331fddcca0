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
#include <networking/detail/client/SpreadAsyncCall.hpp>
#include <networking/detail/client/SpreadExchange.hpp>
#include <networking/detail/client/SpreadRegistry.hpp>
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
#include <vector>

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
/// With Options::spreadCalls a client spreads its calls over the addresses
/// of a name (or of an endpoint list), each call starting at the next in
/// turn, and sets aside for a while an address that failed (Options,
/// AddressStatistics).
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
        /// Spreads calls over the addresses a host resolves to (or an
        /// endpoint list given to a call): each call starts at the next
        /// address in turn, and an address that failed is set aside for a
        /// while (see AddressStatistics). With keepConnections, connections
        /// are kept per address. Off: every call tries the addresses in the
        /// order given, as a call always did.
        bool spreadCalls = false;
        /// With spreadCalls: how long a host's resolved addresses are used
        /// before it is resolved again, in the background; calls go on over
        /// the old addresses meanwhile, and keep them if resolving fails.
        /// An address that leaves gets no new calls, and its waiting
        /// connections are closed.
        Duration resolveInterval = boost::posix_time::seconds(30);
        /// With spreadCalls: a connect to one address that takes longer is
        /// given up, and the call goes on to the next address. The last
        /// address a call tries has the rest of its budget.
        Duration connectTimeout = boost::posix_time::seconds(1);
    };

    /// Where calls went, per address, with spreadCalls (for all copies of
    /// the client together). An address is set aside after its connect
    /// failed or its connection failed before any byte of a response: no
    /// call starts with it for a pause of 1 s, doubling at each failure up
    /// to 30 s (+-20%), ended by the first success.
    struct AddressStatistics
    {
        Endpoint endpoint;
        std::uint64_t calls;    // attempts that went to the address
        std::uint64_t failures; // of those, the ones that failed
        bool setAside;          // now
    };

    /// What the client's kept connections came to, for all its copies
    /// together. All zero without kept connections.
    struct Statistics
    {
        std::uint64_t opened;  // connections opened
        std::uint64_t reused;  // calls that took a connection an earlier call used (once per call at most)
        std::uint64_t retried; // calls made again on a new connection after the server's orderly close
        std::size_t idle;      // connections waiting now
        std::vector<AddressStatistics> addresses; // with spreadCalls, else empty
    };

    explicit Client(Networking& net) : net(net) {}

    /// Calls over TLS as `tls` says; null: plaintext.
    Client(Networking& net, std::shared_ptr<const tls::ClientContext> tls)
        : net(net), clientOptions(callingOver(std::move(tls)))
    {}

    /// Calls as `options` say. Throws std::invalid_argument, before anything
    /// is made, for a maxResponseSize of 0, an idleTimeout that is not a
    /// positive, finite duration, a maxIdlePerEndpoint of 0, or a
    /// resolveInterval or connectTimeout that is not positive.
    Client(Networking& net, Options options)
        : net(net), clientOptions(requireValid(std::move(options))), pool(poolFor(clientOptions)),
          spreading(spreadingFor(clientOptions, pool))
    {}

    /// The options the client was made with.
    const Options& options() const { return clientOptions; }

    /// On any thread; never waits for the loop.
    Statistics statistics() const
    {
        Statistics statistics{0, 0, 0, 0, {}};
        if (pool) {
            const auto counts = pool->counts();
            statistics = Statistics{counts.opened, counts.reused, counts.retried, counts.idle, {}};
        }
        if (spreading) {
            for (const auto& counts : spreading->counts()) {
                statistics.addresses.push_back(
                    {counts.endpoint, counts.calls, counts.failures, counts.setAside});
            }
        }
        return statistics;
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
        if (spreading && serverEndpointIterator != EndpointIterator()) {
            const std::vector<Endpoint> endpoints(serverEndpointIterator, EndpointIterator());
            return callSpread(*spreading->listed(endpoints), request, timeout, std::string());
        }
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
            if (spreading) {
                return callSpread(*spreading->listed({endpoint}), request, timeout, host);
            }
            return callRange(&endpoint, &endpoint + 1, request, timeout, host);
        }
        const auto service = std::to_string(port);
        if (spreading) {
            if (const auto list = spreading->named(host, service, net.getIoService())) {
                return callSpread(*list, request, timeout, host);
            }
        }
        // The resolver belongs to the loop: a Networking destroyed meanwhile
        // waits for it to go.
        const detail::LoopWaiter waiting(net);
        Resolver resolver(net.getIoService());
        const auto endpoints = resolver.resolve(host, service, Resolver::address_configured);
        if (spreading && !endpoints.empty()) {
            const std::vector<Endpoint> resolved(endpoints.begin(), endpoints.end());
            return callSpread(*spreading->install(host, service, resolved), request, timeout, host);
        }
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
        std::shared_ptr<detail::SpreadRegistry> spreading;

        template <typename Handler, typename... Arguments>
        void operator()(Handler&& handler, Arguments&&... arguments) const
        {
            if (spreading) {
                if (tls) {
                    detail::InitiateSpreadCall<ResponseMessage, detail::LoopTlsStream>{
                        loop, {tls}, maxResponseSize, pool, spreading}(std::forward<Handler>(handler),
                                                                       std::forward<Arguments>(arguments)...);
                } else {
                    detail::InitiateSpreadCall<ResponseMessage, detail::PlainLoopStream>{
                        loop, {}, maxResponseSize, pool, spreading}(std::forward<Handler>(handler),
                                                                    std::forward<Arguments>(arguments)...);
                }
                return;
            }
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
            InitiateCall{
                &net.getIoService(), clientOptions.tls, clientOptions.maxResponseSize, pool, spreading},
            token,
            std::move(target),
            request,
            budget,
            ResponseMessage());
    }

    // `host`: the host given to the call, empty for resolved endpoints.
    // The budget starts once the connection's stream is made.
    template <typename Iterator>
    ResponseMessage callRange(const Iterator& begin,
                              const Iterator& end,
                              const RequestMessage& request,
                              boost::posix_time::time_duration timeout,
                              const std::string& host)
    {
        return onNewConnection(host, [&](auto& connection) {
            return exchange(connection, begin, end, request, detail::CallBudget::startingNow(timeout), host);
        });
    }

    // A call spread over `list`: each attempt on a connection of its own to
    // one address, all within one budget.
    ResponseMessage callSpread(detail::AddressSpread& list,
                               const RequestMessage& request,
                               boost::posix_time::time_duration timeout,
                               const std::string& host)
    {
        const auto budget = detail::CallBudget::startingNow(timeout);
        const auto order = list.orderFor(detail::SteadyClock::now());
        return detail::spreadOver<ResponseMessage>(
            list,
            order,
            budget,
            spreading->options().connectTimeout,
            [&](const Endpoint& endpoint,
                detail::AttemptWatch& watch,
                detail::SteadyClock::time_point connectBound) {
                return onNewConnection(host, [&](auto& connection) {
                    detail::WatchedConnection<std::decay_t<decltype(connection)>> watched(
                        connection, watch, connectBound);
                    return exchange(watched, &endpoint, &endpoint + 1, request, budget, host);
                });
            });
    }

    // Makes the connection of a blocking call and runs `use` with it.
    template <typename Use> ResponseMessage onNewConnection(const std::string& host, Use use)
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
                return use(connection);
            }
            Socket socket(net.getIoService());
            detail::LoopConnection<Socket> connection(net, socket, host);
            return use(connection);
        }
        if (tlsContext) {
            detail::TlsStream stream(net, tlsContext, host);
            detail::CallerThreadConnection connection(net, stream);
            return use(connection);
        }
        detail::PlainStream stream(net);
        detail::CallerThreadConnection connection(net, stream);
        return use(connection);
    }

    // Each step sees only the budget's deadline (the budget as given is
    // kept for the words of a time-out).
    template <typename Connection, typename Iterator>
    ResponseMessage exchange(Connection& connection,
                             const Iterator& begin,
                             const Iterator& end,
                             const RequestMessage& request,
                             const detail::CallBudget& budget,
                             const std::string& host)
    {
        if (pool) {
            const auto naming = clientOptions.tls ? detail::PoolNaming::overTls(*clientOptions.tls, host)
                                                  : detail::PoolNaming::plaintext();
            return detail::exchangeKeeping<ResponseMessage>(
                *pool, naming, connection, begin, end, request, budget, clientOptions.maxResponseSize, host);
        }
        detail::openConnection(connection, begin, end, budget, host);
        return detail::exchangeOn<ResponseMessage>(
            connection, request, budget, clientOptions.maxResponseSize);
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
        if (!isPositive(options.resolveInterval)) {
            throw std::invalid_argument("Client() given resolveInterval <= 0");
        }
        if (!isPositive(options.connectTimeout)) {
            throw std::invalid_argument("Client() given connectTimeout <= 0");
        }
        return options;
    }

    static bool isPositive(const boost::posix_time::time_duration& duration)
    {
        return !duration.is_not_a_date_time() && boost::posix_time::time_duration(0, 0, 0) < duration;
    }

    // An address that leaves a list closes its waiting connections.
    static std::shared_ptr<detail::SpreadRegistry>
    spreadingFor(const Options& options, const std::shared_ptr<detail::ConnectionPool>& pool)
    {
        if (!options.spreadCalls) {
            return nullptr;
        }
        auto registry = std::make_shared<detail::SpreadRegistry>(
            detail::SpreadRegistry::Settings{detail::toSteadyDuration(options.resolveInterval),
                                             detail::toSteadyDuration(options.connectTimeout)});
        if (pool) {
            registry->setOnRemoved(
                [weakPool = std::weak_ptr<detail::ConnectionPool>(pool)](const Endpoint& left) {
                    if (const auto kept = weakPool.lock()) {
                        kept->closeTo(left);
                    }
                });
        }
        return registry;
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
    // Shared by every copy and every path; null without spreadCalls.
    std::shared_ptr<detail::SpreadRegistry> spreading;
};

} // namespace service
} // namespace networking

#endif
