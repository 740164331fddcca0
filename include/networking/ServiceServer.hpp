#ifndef NETWORKING_SERVICESERVER_HPP
#define NETWORKING_SERVICESERVER_HPP

#include <networking/Duration.hpp>
#include <networking/Message.hpp>
#include <networking/Networking.hpp>
#include <networking/Tls.hpp>
#include <networking/detail/io/Clock.hpp>
#include <networking/detail/io/StreamTraits.hpp>
#include <networking/detail/message/Framing.hpp>
#include <networking/detail/server/ExchangeLimits.hpp>
#include <networking/detail/server/KeptConnectionRules.hpp>
#include <networking/detail/server/OverlappingServerEngine.hpp>
#include <networking/detail/server/PendingAnswer.hpp>
#include <networking/detail/server/ReusePort.hpp>
#include <networking/detail/server/SerialServerEngine.hpp>
#include <networking/detail/server/ServerEngine.hpp>
#include <networking/detail/server/ServerState.hpp>
#include <networking/detail/tls/CurrentServerContext.hpp>
#include <networking/detail/tls/LoopTlsStream.hpp>
#include <networking/detail/tls/TlsStreamTraits.hpp>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

// The coroutine form of the request callback, for users built as C++20 with
// Asio's coroutines; the library itself is C++17.
#if defined(__cpp_impl_coroutine) && defined(BOOST_ASIO_HAS_CO_AWAIT)
#define NETWORKING_SERVER_COROUTINES 1
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#endif

namespace networking {
namespace service {

/// Answers one request per connection: accept, receive one RequestMessage
/// (3 s), call the request callback, send its ResponseMessage (3 s), close.
/// A request framed by its head (remainingSize()) is taken up to
/// Options::maxRequestSize; one that announces more fails its exchange with
/// message_size, unread and unanswered.
///
/// With Options::keepConnections a connection carries one exchange after
/// another, until either side ends it between two of them.
///
/// By default one exchange at a time; Options::maxConcurrentExchanges lets
/// exchanges overlap. Failures while serving go to the error callback, never
/// to the caller. The callbacks run on the loop thread of the server's
/// Networking, never two at once; advertiseService(), stop() and
/// localEndpoint() may be called from any thread and never wait for a
/// running exchange. drain() stops as stop() does and then waits for the
/// exchanges in progress, for as long as it is told.
///
/// A request callback may instead answer later: given the exchange's
/// Responder, it returns at once, and the exchange waits (at most
/// Options::handlerTimeout) for respond() or fail() from any thread while
/// the loop goes on; one exchange at a time then still means one, held until
/// it is answered. A waiting exchange is in progress for stop() and drain().
///
/// An accept that fails for a connection that went away is skipped; one that
/// finds descriptors or memory short is reported once and retried after a
/// pause (10 ms doubling to 1 s) until it succeeds; any other ends accepting,
/// reported once, until the next advertiseService().
///
/// With Options::tls each connection is TLS: the handshake and the request
/// share the request timeout, the response and the server's close_notify the
/// response timeout, and the peer's close_notify is not waited for. A failed
/// handshake costs that connection only: one report to the error callback as
/// soon as it fails, and the connection drained shortly beside the next
/// exchanges, so that the peer reads the alert.
/// Serving one exchange at a time, a handshake occupies the server as a slow
/// request does; overlapping exchanges overlap their handshakes too. Clients
/// resume the sessions the context issued (Peer::resumedSession);
/// updateTls() replaces the context, for a new certificate, say.
template <typename Service> class Server : public std::enable_shared_from_this<Server<Service>>
{
    struct PrivateTag
    {};

public:
    using Ptr = std::shared_ptr<Server<Service>>;
    using Endpoint = boost::asio::ip::tcp::endpoint;
    using Acceptor = boost::asio::ip::tcp::acceptor;
    using RequestMessage = typename Service::RequestMessage;
    using ResponseMessage = typename Service::ResponseMessage;
    using OnRequestReceivedCallback = std::function<ResponseMessage(const Endpoint&, const RequestMessage&)>;
    using OnNetworkErrorCallback = std::function<void(const boost::system::system_error&)>;

    /// Who sent a request: where from and, over TLS, the client's verified
    /// certificate (none in plaintext, or when the client offered none to a
    /// server that does not require one), the same on a resumed session as
    /// on a full handshake.
    struct Peer
    {
        Endpoint endpoint;
        std::optional<tls::PeerCertificate> certificate;
        /// True when the exchange's TLS session was resumed; false in plaintext.
        bool resumedSession = false;
    };
    /// A request callback that is told the peer. It refuses a peer by
    /// throwing (a system_error with errc::permission_denied, say): the
    /// exchange then fails as any other, with no response.
    using OnPeerRequestCallback = std::function<ResponseMessage(const Peer&, const RequestMessage&)>;

    /// The answer of one exchange whose request callback answers later
    /// (OnRequestAnsweredLaterCallback). Movable, not copyable; any thread.
    ///
    /// The first of respond(), fail() and the responder's destruction
    /// decides, once: respond() has the response written as a returned one
    /// is, fail() fails the exchange as a throwing callback does (one report
    /// to the error callback with that code, no response, the connection
    /// closed), and a responder destroyed without either fails it with
    /// operation_aborted. Each returns false and does nothing once the
    /// exchange has been decided or has ended (the handler timeout, its
    /// connection failing, the server's Networking gone), and never touches
    /// a Networking that is gone.
    class Responder
    {
    public:
        Responder(Responder&& other) noexcept = default;
        Responder& operator=(Responder&& other) noexcept
        {
            if (this != &other) {
                abandon();
                pending = std::move(other.pending);
            }
            return *this;
        }
        Responder(const Responder&) = delete;
        Responder& operator=(const Responder&) = delete;
        ~Responder() { abandon(); }

        /// Answers with `response`: true when it will be written, false
        /// when the exchange was decided or ended before.
        bool respond(ResponseMessage response)
        {
            return pending != nullptr && pending->respond(std::move(response));
        }

        /// Fails the exchange with `code`, which must be an error
        /// (std::invalid_argument otherwise, and nothing changes): true when
        /// that is the exchange's outcome.
        bool fail(boost::system::error_code code)
        {
            if (!code) {
                throw std::invalid_argument("Server::Responder::fail() given no error");
            }
            return pending != nullptr && pending->fail(code);
        }

        /// Neither respond() nor fail() has been called, and the exchange
        /// still waits for its answer.
        bool active() const { return pending != nullptr && pending->active(); }

    private:
        friend class Server;
        using Pending = detail::PendingAnswer<ResponseMessage>;

        explicit Responder(std::shared_ptr<Pending> pending) noexcept : pending(std::move(pending)) {}

        void abandon() noexcept
        {
            if (pending) {
                pending->abandon();
                pending.reset();
            }
        }

        std::shared_ptr<Pending> pending;
    };

    /// A request callback that answers later: it is given the exchange's
    /// Responder, returns at once, and the exchange waits (at most
    /// Options::handlerTimeout) for respond() or fail(), from any thread.
    /// The request and the Peer are the callback's only while it runs.
    using OnRequestAnsweredLaterCallback = std::function<void(const Peer&, const RequestMessage&, Responder)>;

private:
    // A callback for the Peer form of advertiseService(): one that cannot be
    // given an Endpoint (every other one, generic lambdas too, keeps the
    // endpoint form, as before).
    template <typename Callback>
    using TakesPeerOnly = std::bool_constant<
        std::is_invocable_r<ResponseMessage, std::decay_t<Callback>&, const Peer&, const RequestMessage&>::value &&
            !std::is_invocable<std::decay_t<Callback>&, const Endpoint&, const RequestMessage&>::value>;

    // A callback for the answering-later form: one that takes a Responder.
    template <typename Callback>
    using AnswersLater = std::bool_constant<
        std::is_invocable<std::decay_t<Callback>&, const Peer&, const RequestMessage&, Responder>::value &&
            !TakesPeerOnly<Callback>::value>;

#ifdef NETWORKING_SERVER_COROUTINES
    // A callback for the coroutine form: one that returns an awaitable response.
    template <typename Callback, typename = void> struct ReturnsAwaitable : std::false_type
    {};
    template <typename Callback>
    struct ReturnsAwaitable<
        Callback,
        std::enable_if_t<std::is_same<
            std::invoke_result_t<std::decay_t<Callback>&, const Peer&, const RequestMessage&>,
            boost::asio::awaitable<ResponseMessage>>::value>> : std::true_type
    {};
#endif

public:
#ifdef NETWORKING_SERVER_COROUTINES
    /// A request callback that is a coroutine (C++20 builds only): run on
    /// the loop as an exchange that answers later, its co_return the
    /// response, an exception it lets out the exchange's failure (the code
    /// of a system_error, otherwise protocol_error). It is given copies of
    /// the peer and the request, which live as long as it runs.
    using OnRequestCoroutine = std::function<boost::asio::awaitable<ResponseMessage>(const Peer&, const RequestMessage&)>;
#endif

    /// The fixed limits of one exchange.
    static constexpr long REQUEST_TIMEOUT_SECONDS = 3;
    static constexpr long RESPONSE_TIMEOUT_SECONDS = 3;

    /// How a server serves. The defaults are those of create(net).
    struct Options
    {
        /// 1: one exchange at a time, each waiting on the loop thread for its
        /// own I/O. N > 1: up to N exchanges overlap as asynchronous steps;
        /// further connections wait in the listen backlog.
        ///
        /// When the Networking goes during an exchange, one at a time reports
        /// it as would_block, once, and takes no connection waiting in the
        /// backlog after it; overlapping exchanges are pending handlers of
        /// the loop and are dropped unrun, without a report. An exchange
        /// waiting for a later answer is dropped so in either mode.
        std::size_t maxConcurrentExchanges = 1;
        /// How long a request may take to arrive once its exchange starts
        /// (a time_duration or a std::chrono duration).
        Duration requestTimeout = boost::posix_time::seconds(REQUEST_TIMEOUT_SECONDS);
        /// How long the response may take to be written.
        Duration responseTimeout = boost::posix_time::seconds(RESPONSE_TIMEOUT_SECONDS);
        /// Null: plaintext. Otherwise every connection is TLS as the
        /// context says (until updateTls() gives another).
        std::shared_ptr<const tls::ServerContext> tls;
        /// Sets SO_REUSEPORT before the bind, so that several servers, each
        /// on a Networking of its own, listen on one address and port and
        /// the kernel spreads connections among them. Port 0 still chooses a
        /// free port, which the next server binds in turn.
        bool reusePort = false;
        /// The largest request framed by its head (a RequestMessage with
        /// remainingSize()) the server takes, head included. A head that
        /// announces more fails that exchange with message_size, reported
        /// once, before the rest is read or room made for it; the connection
        /// is closed without a response. A fixed-size request is taken
        /// whatever it says.
        std::size_t maxRequestSize = message::DEFAULT_MAX_MESSAGE_SIZE;
        /// Once a response is written, the connection waits for its next
        /// request instead of closing; that request's exchange starts with
        /// its first byte (the request timeout from then on). A waiting
        /// connection holds no exchange: maxConcurrentExchanges counts
        /// exchanges, and one exchange at a time still takes new
        /// connections while others wait. A peer that closes a waiting
        /// connection ends it with no report. The server ends one only
        /// between exchanges, in order (over TLS a close_notify, then a FIN,
        /// and no later byte of the peer's starts an exchange); after a
        /// failed exchange it resets the connection instead, so that the
        /// client can tell the two apart. Over TLS a connection makes one
        /// handshake and keeps its context (and its Peer) until it closes.
        bool keepConnections = false;
        /// How long a kept connection may wait for the first byte of its
        /// next request before the server closes it. Keep it above the
        /// idle timeout of the clients, which then close first.
        Duration idleTimeout = boost::posix_time::seconds(30);
        /// A kept connection closes once it has answered this many
        /// requests (0: no limit).
        std::size_t maxExchangesPerConnection = 0;
        /// Past this many waiting connections, the one idle longest closes.
        std::size_t maxIdleConnections = 1024;
        /// How long an exchange whose request callback answers later
        /// (OnRequestAnsweredLaterCallback) waits for its answer, from the
        /// callback's start: then it fails with timed_out, reported once, and
        /// a later respond() returns false. Positive infinity waits for as
        /// long as the responder lives. Unused by a callback that returns.
        Duration handlerTimeout = boost::posix_time::seconds(30);
    };

    /// What a server has done since it was created. At any moment at which
    /// nothing happens, accepted == openConnections + closedBetweenExchanges
    /// + failed + dropped; so once no connection is open, accepted ==
    /// closedBetweenExchanges + failed + dropped. Without kept connections a
    /// connection is one exchange: closedBetweenExchanges is answered and
    /// openConnections inProgress, and once nothing is in progress accepted
    /// == answered + failed + dropped.
    struct Statistics
    {
        std::uint64_t accepted;     ///< connections taken off the backlog
        std::uint64_t answered;     ///< responses written in full
        std::uint64_t failed;       ///< exchanges reported to the error callback (each closes its connection)
        std::uint64_t dropped;      ///< connections closed without a report, other than between
                                    ///< exchanges (destroyed unrun)
        std::uint64_t acceptErrors; ///< failed accepts reported or paused after, each retry included;
                                    ///< those skipped at once are not counted
        std::size_t inProgress;     ///< exchanges from their start (the accept, or the first byte of
                                    ///< a kept connection's next request) to their end (an idle
                                    ///< peer until it times out)
        std::size_t openConnections;    ///< connections accepted and not yet closed (without kept
                                        ///< connections: inProgress)
        std::size_t waitingConnections; ///< kept connections between two exchanges
        std::uint64_t closedBetweenExchanges; ///< connections that ended after an exchange, or before
                                              ///< a kept connection's next one, by either side
                                              ///< (without kept connections: answered)
    };

    Server(PrivateTag, Networking& net) : Server(PrivateTag{}, net, Options{}) {}

    Server(PrivateTag, Networking& net, const Options& options)
        : net(net), serverOptions(options), state(net.getIoService()),
          tlsContext(options.tls ? std::make_shared<detail::CurrentServerContext>(options.tls) : nullptr),
          engine(makeEngine(net, state, serverOptions, tlsContext))
    {}

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    Server(Server&&) = delete;
    Server& operator=(Server&&) = delete;

    ~Server() { stop(); }

    /// A server that listens nowhere yet.
    static Ptr create(Networking& net) { return std::make_shared<Server>(PrivateTag{}, net); }

    /// A server that listens nowhere yet and serves as `options` say.
    ///
    /// Throws std::invalid_argument, before anything is made, when
    /// maxConcurrentExchanges, maxRequestSize or maxIdleConnections is 0, or a
    /// timeout (idleTimeout too) is not greater than zero (infinity and
    /// not-a-date-time included; handlerTimeout may be positive infinity).
    static Ptr create(Networking& net, const Options& options)
    {
        requireValid(options);
        return std::make_shared<Server>(PrivateTag{}, net, options);
    }

    /// The options the server was created with (updateTls() leaves them).
    const Options& options() const { return serverOptions; }

    /// Serves TLS as `context` says from now on: connections accepted after
    /// the call handshake with it, exchanges in progress finish with the
    /// context they started with. Clients holding sessions of the old
    /// context fall back to a full handshake. Any thread.
    ///
    /// Throws std::logic_error on a server created without TLS, and
    /// std::invalid_argument for a null context; nothing changes then.
    void updateTls(std::shared_ptr<const tls::ServerContext> context)
    {
        if (!tlsContext) {
            throw std::logic_error("Server::updateTls() on a server created without TLS");
        }
        if (!context) {
            throw std::invalid_argument("Server::updateTls() given a null context");
        }
        tlsContext->replace(std::move(context));
    }

    /// Listens on `bindEndpoint` (address reuse, port reuse if the options
    /// say so, full backlog) and serves;
    /// a serving server moves there. Port 0 lets the system choose.
    ///
    /// Throws std::runtime_error for an empty request callback, before
    /// anything changes, and boost::system::system_error whose what() starts
    /// with "open", "set_option", "bind" or "listen"; the server then listens
    /// nowhere until the next successful call. An empty error callback means
    /// errors are ignored.
    void advertiseService(const Endpoint& bindEndpoint,
                          OnRequestReceivedCallback onRequestReceivedCallback,
                          OnNetworkErrorCallback onNetworkErrorCallback = defaultOnNetworkErrorCallback)
    {
        requireCallback(onRequestReceivedCallback);
        advertisePeerService(bindEndpoint,
                             [callback = std::move(onRequestReceivedCallback)](const Peer& peer,
                                                                               const RequestMessage& request) {
                                 return callback(peer.endpoint, request);
                             },
                             std::move(onNetworkErrorCallback));
    }

    /// As above, with a callback that is told the peer (Peer). A callback
    /// that can take an Endpoint is given the endpoint form above.
    template <typename PeerCallback, typename = std::enable_if_t<TakesPeerOnly<PeerCallback>::value>>
    void advertiseService(const Endpoint& bindEndpoint,
                          PeerCallback&& onRequestReceivedCallback,
                          OnNetworkErrorCallback onNetworkErrorCallback = defaultOnNetworkErrorCallback)
    {
        OnPeerRequestCallback callback(std::forward<PeerCallback>(onRequestReceivedCallback));
        requireCallback(callback);
        advertisePeerService(bindEndpoint, std::move(callback), std::move(onNetworkErrorCallback));
    }

    /// As above, for a numeric IPv4 or IPv6 address. A host that is not such
    /// an address throws boost::system::system_error and changes nothing.
    void advertiseService(const std::string& host,
                          uint16_t port,
                          OnRequestReceivedCallback onRequestReceivedCallback,
                          OnNetworkErrorCallback onNetworkErrorCallback = defaultOnNetworkErrorCallback)
    {
        requireCallback(onRequestReceivedCallback);
        const auto address = boost::asio::ip::make_address(host);
        advertiseService(
            Endpoint(address, port), std::move(onRequestReceivedCallback), std::move(onNetworkErrorCallback));
    }

    template <typename PeerCallback, typename = std::enable_if_t<TakesPeerOnly<PeerCallback>::value>>
    void advertiseService(const std::string& host,
                          uint16_t port,
                          PeerCallback&& onRequestReceivedCallback,
                          OnNetworkErrorCallback onNetworkErrorCallback = defaultOnNetworkErrorCallback)
    {
        OnPeerRequestCallback callback(std::forward<PeerCallback>(onRequestReceivedCallback));
        requireCallback(callback);
        const auto address = boost::asio::ip::make_address(host);
        advertisePeerService(Endpoint(address, port), std::move(callback), std::move(onNetworkErrorCallback));
    }

    /// As above, with a request callback that answers later through its
    /// Responder (OnRequestAnsweredLaterCallback).
    template <typename LaterCallback, typename = std::enable_if_t<AnswersLater<LaterCallback>::value>, typename = void>
    void advertiseService(const Endpoint& bindEndpoint,
                          LaterCallback&& onRequestReceivedCallback,
                          OnNetworkErrorCallback onNetworkErrorCallback = defaultOnNetworkErrorCallback)
    {
        OnRequestAnsweredLaterCallback callback(std::forward<LaterCallback>(onRequestReceivedCallback));
        requireCallback(callback);
        advertiseLaterService(bindEndpoint, std::move(callback), std::move(onNetworkErrorCallback));
    }

    template <typename LaterCallback, typename = std::enable_if_t<AnswersLater<LaterCallback>::value>, typename = void>
    void advertiseService(const std::string& host,
                          uint16_t port,
                          LaterCallback&& onRequestReceivedCallback,
                          OnNetworkErrorCallback onNetworkErrorCallback = defaultOnNetworkErrorCallback)
    {
        OnRequestAnsweredLaterCallback callback(std::forward<LaterCallback>(onRequestReceivedCallback));
        requireCallback(callback);
        const auto address = boost::asio::ip::make_address(host);
        advertiseLaterService(Endpoint(address, port), std::move(callback), std::move(onNetworkErrorCallback));
    }

#ifdef NETWORKING_SERVER_COROUTINES
    /// As above, with a coroutine as request callback (OnRequestCoroutine).
    template <typename CoroutineCallback, std::enable_if_t<ReturnsAwaitable<CoroutineCallback>::value, int> = 0>
    void advertiseService(const Endpoint& bindEndpoint,
                          CoroutineCallback&& onRequestReceivedCallback,
                          OnNetworkErrorCallback onNetworkErrorCallback = defaultOnNetworkErrorCallback)
    {
        OnRequestCoroutine coroutine(std::forward<CoroutineCallback>(onRequestReceivedCallback));
        requireCallback(coroutine);
        advertiseLaterService(bindEndpoint, answeringFrom(std::move(coroutine)), std::move(onNetworkErrorCallback));
    }

    template <typename CoroutineCallback, std::enable_if_t<ReturnsAwaitable<CoroutineCallback>::value, int> = 0>
    void advertiseService(const std::string& host,
                          uint16_t port,
                          CoroutineCallback&& onRequestReceivedCallback,
                          OnNetworkErrorCallback onNetworkErrorCallback = defaultOnNetworkErrorCallback)
    {
        OnRequestCoroutine coroutine(std::forward<CoroutineCallback>(onRequestReceivedCallback));
        requireCallback(coroutine);
        const auto address = boost::asio::ip::make_address(host);
        advertiseLaterService(
            Endpoint(address, port), answeringFrom(std::move(coroutine)), std::move(onNetworkErrorCallback));
    }
#endif

    /// Stops accepting and closes the listening socket before it returns. An
    /// exchange in progress still completes. Kept connections take no other
    /// request: those waiting close at once (on the loop thread), the others
    /// after their exchange. Never throws for a socket error.
    void stop()
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        stopLocked();
    }

    /// Stops accepting as stop() does, then waits until no exchange is in
    /// progress and no kept connection is open, or `timeout` has passed, and
    /// returns whether everything finished. Exchanges still running at the timeout go on as after
    /// stop(). The wait sleeps; a timeout of zero or less only looks,
    /// positive infinity waits for as long as it takes.
    ///
    /// Any thread but the server's loop thread, where it throws
    /// std::logic_error (that thread runs the exchanges it would wait for).
    bool drain(boost::posix_time::time_duration timeout)
    {
        if (net.getIoService().get_executor().running_in_this_thread()) {
            throw std::logic_error("Server::drain() on the server's loop thread");
        }
        const auto deadline = detail::deadlineAfter(detail::SteadyClock::now(), timeout);
        stop();
        return state.counters.waitUntilIdle(deadline);
    }

    /// As above, with a std::chrono duration (converted by toTimeDuration()).
    template <typename Rep, typename Period> bool drain(const std::chrono::duration<Rep, Period>& timeout)
    {
        return drain(toTimeDuration(timeout));
    }

    /// The endpoint the server listens on (the chosen port after port 0).
    /// Throws boost::system::system_error when it listens nowhere.
    Endpoint localEndpoint() const
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        return state.acceptor.local_endpoint();
    }

    /// The counters of the server. Any thread; never waits for the loop.
    Statistics statistics() const
    {
        const auto& counters = state.counters;
        // accepted first, then inProgress and openConnections, then the
        // outcomes: every connection in the accepted count is then in progress,
        // open or among the outcomes read, so a reader that sees nothing in
        // progress sees at least as many outcomes as accepted connections.
        const auto accepted = counters.accepted.load(std::memory_order_acquire);
        const auto inProgress = counters.inProgress.load(std::memory_order_acquire);
        const auto open = counters.openConnections.load(std::memory_order_acquire);
        const auto answered = counters.answered.load(std::memory_order_relaxed);
        const bool kept = serverOptions.keepConnections;
        return Statistics{accepted,
                          answered,
                          counters.failed.load(std::memory_order_relaxed),
                          counters.dropped.load(std::memory_order_relaxed),
                          counters.acceptErrors.load(std::memory_order_relaxed),
                          inProgress,
                          kept ? open : inProgress,
                          counters.waitingConnections.load(std::memory_order_relaxed),
                          kept ? counters.closedBetweenExchanges.load(std::memory_order_relaxed) : answered};
    }

private:
    struct Callbacks
    {
        using Peer = Server::Peer;
        using Pending = detail::PendingAnswer<ResponseMessage>;
        OnPeerRequestCallback onRequestReceived; // empty when the callback answers later
        OnNetworkErrorCallback onNetworkError;
        std::function<void(const Peer&, const RequestMessage&, std::shared_ptr<Pending>)> onRequestAnsweredLater;
    };
    using State = detail::ServerState<Callbacks>;
    using PlainStream = detail::PlainLoopStream;
    using TlsStream = detail::LoopTlsStream;

    void advertisePeerService(const Endpoint& bindEndpoint,
                              OnPeerRequestCallback onRequestReceivedCallback,
                              OnNetworkErrorCallback onNetworkErrorCallback)
    {
        if (!onNetworkErrorCallback) {
            onNetworkErrorCallback = defaultOnNetworkErrorCallback;
        }
        advertiseCallbacks(bindEndpoint,
                           std::make_shared<const Callbacks>(
                               Callbacks{std::move(onRequestReceivedCallback), std::move(onNetworkErrorCallback), {}}));
    }

    void advertiseLaterService(const Endpoint& bindEndpoint,
                               OnRequestAnsweredLaterCallback onRequestReceivedCallback,
                               OnNetworkErrorCallback onNetworkErrorCallback)
    {
        if (!onNetworkErrorCallback) {
            onNetworkErrorCallback = defaultOnNetworkErrorCallback;
        }
        auto answerLater = [callback = std::move(onRequestReceivedCallback)](
                               const Peer& peer,
                               const RequestMessage& request,
                               std::shared_ptr<typename Callbacks::Pending> pending) {
            callback(peer, request, Responder(std::move(pending)));
        };
        advertiseCallbacks(
            bindEndpoint,
            std::make_shared<const Callbacks>(Callbacks{{}, std::move(onNetworkErrorCallback), std::move(answerLater)}));
    }

    void advertiseCallbacks(const Endpoint& bindEndpoint, std::shared_ptr<const Callbacks> callbacks)
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        stopLocked();
        state.running = true;
        state.current = std::move(callbacks);
        state.acceptor = listenOn(bindEndpoint);
        engine->startLocked(this->shared_from_this());
    }

    static void defaultOnNetworkErrorCallback(const boost::system::system_error&) {}

#ifdef NETWORKING_SERVER_COROUTINES
    // Each request spawns the coroutine on the loop, over copies of its
    // arguments kept in a frame of their own; its end answers the exchange.
    OnRequestAnsweredLaterCallback answeringFrom(OnRequestCoroutine coroutine)
    {
        return [coroutine = std::move(coroutine), &loop = net.getIoService()](
                   const Peer& peer, const RequestMessage& request, Responder responder) {
            auto owning = [](OnRequestCoroutine body, Peer ownPeer, RequestMessage ownRequest)
                -> boost::asio::awaitable<ResponseMessage> { co_return co_await body(ownPeer, ownRequest); };
            boost::asio::co_spawn(
                loop,
                owning(coroutine, peer, request),
                [responder = std::move(responder)](std::exception_ptr failure, ResponseMessage response) mutable {
                    if (!failure) {
                        responder.respond(std::move(response));
                        return;
                    }
                    try {
                        std::rethrow_exception(failure);
                    } catch (const boost::system::system_error& error) {
                        responder.fail(error.code() ? error.code()
                                                    : boost::system::errc::make_error_code(
                                                          boost::system::errc::protocol_error));
                    } catch (...) {
                        responder.fail(boost::system::errc::make_error_code(boost::system::errc::protocol_error));
                    }
                });
        };
    }
#endif

    template <typename Callback> static void requireCallback(const Callback& callback)
    {
        if (!callback) {
            throw std::runtime_error("Server::advertiseService() given empty callback");
        }
    }

    static void requirePositive(const boost::posix_time::time_duration& timeout, const char* what)
    {
        if (timeout.is_special() || !(boost::posix_time::time_duration(0, 0, 0) < timeout)) {
            throw std::invalid_argument(std::string("Server::create() given ") + what +
                                        " <= 0 or not finite");
        }
    }

    static void requireValid(const Options& options)
    {
        if (options.maxConcurrentExchanges == 0) {
            throw std::invalid_argument("Server::create() given maxConcurrentExchanges == 0");
        }
        if (options.maxIdleConnections == 0) {
            throw std::invalid_argument("Server::create() given maxIdleConnections == 0");
        }
        requirePositive(options.requestTimeout, "requestTimeout");
        requirePositive(options.responseTimeout, "responseTimeout");
        requirePositive(options.idleTimeout, "idleTimeout");
        if (!options.handlerTimeout.is_pos_infinity()) {
            requirePositive(options.handlerTimeout, "handlerTimeout");
        }
        detail::requireMessageLimit(options.maxRequestSize, "Server::create() given maxRequestSize == 0");
    }

    static detail::KeptConnectionRules keptConnectionRules(const Options& options)
    {
        return detail::KeptConnectionRules{options.keepConnections,
                                           detail::toSteadyDuration(options.idleTimeout),
                                           options.maxExchangesPerConnection,
                                           options.maxIdleConnections};
    }

    // The one place where the way of serving is chosen.
    static std::unique_ptr<detail::ServerEngine>
    makeEngine(Networking& net,
               State& state,
               const Options& options,
               const std::shared_ptr<const detail::CurrentServerContext>& tlsContext)
    {
        if (tlsContext) {
            return makeEngineOver<TlsStream>(net, state, options, {tlsContext});
        }
        return makeEngineOver<PlainStream>(net, state, options, {});
    }

    template <typename Stream>
    static std::unique_ptr<detail::ServerEngine> makeEngineOver(Networking& net,
                                                                State& state,
                                                                const Options& options,
                                                                detail::ServerStreamFactory<Stream> makeStream)
    {
        const detail::ExchangeLimits limits{
            options.requestTimeout, options.responseTimeout, options.maxRequestSize, options.handlerTimeout};
        if (options.maxConcurrentExchanges > 1) {
            return std::make_unique<
                detail::OverlappingServerEngine<RequestMessage, ResponseMessage, Callbacks, Stream>>(
                net, state, options.maxConcurrentExchanges, limits, keptConnectionRules(options), std::move(makeStream));
        }
        return std::make_unique<detail::SerialServerEngine<RequestMessage, ResponseMessage, Callbacks, Stream>>(
            net, state, limits, keptConnectionRules(options), std::move(makeStream));
    }

    // As Acceptor(io, endpoint, true) does, with port reuse before the bind;
    // each step throws with its own name as what() prefix.
    Acceptor listenOn(const Endpoint& bindEndpoint)
    {
        Acceptor acceptor(net.getIoService());
        acceptor.open(bindEndpoint.protocol());
        acceptor.set_option(Acceptor::reuse_address(true));
        if (serverOptions.reusePort) {
            acceptor.set_option(detail::ReusePort(true));
        }
        acceptor.bind(bindEndpoint);
        acceptor.listen();
        // Every engine takes connections with a non-blocking accept.
        boost::system::error_code error;
        acceptor.native_non_blocking(true, error);
        if (error) {
            throw boost::system::system_error(error, "set non-blocking");
        }
        return acceptor;
    }

    // Ends the current generation: its pending accept is dropped unreported,
    // exchanges in progress run to their end.
    void stopLocked()
    {
        state.running = false;
        ++state.generation;
        engine->stopLocked();
        boost::system::error_code ignoredError;
        state.acceptor.close(ignoredError);
    }

    Networking& net;
    const Options serverOptions;
    State state;
    // Null in plaintext; the engine makes each connection with its context.
    const std::shared_ptr<detail::CurrentServerContext> tlsContext;
    const std::unique_ptr<detail::ServerEngine> engine;
};

} // namespace service
} // namespace networking

#endif
