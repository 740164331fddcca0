#ifndef NETWORKING_DETAIL_SERVER_SERIALSERVERENGINE_HPP
#define NETWORKING_DETAIL_SERVER_SERIALSERVERENGINE_HPP

#include <networking/Networking.hpp>
#include <networking/Utils.hpp>
#include <networking/detail/io/Clock.hpp>
#include <networking/detail/io/OwnedDescriptor.hpp>
#include <networking/detail/io/StepErrors.hpp>
#include <networking/detail/io/StreamTraits.hpp>
#include <networking/detail/io/Transfer.hpp>
#include <networking/detail/message/Framing.hpp>
#include <networking/detail/server/AcceptPause.hpp>
#include <networking/detail/server/AnswerErrors.hpp>
#include <networking/detail/server/ConnectionClose.hpp>
#include <networking/detail/server/ExchangeFailure.hpp>
#include <networking/detail/server/ExchangeLimits.hpp>
#include <networking/detail/server/ExchangeSteps.hpp>
#include <networking/detail/server/KeptConnectionHost.hpp>
#include <networking/detail/server/KeptConnectionRules.hpp>
#include <networking/detail/server/PendingAnswer.hpp>
#include <networking/detail/server/SerialKeptConnection.hpp>
#include <networking/detail/server/ServerCounters.hpp>
#include <networking/detail/server/ServerEngine.hpp>
#include <networking/detail/server/ServerState.hpp>
#include <networking/detail/server/TakeNextConnection.hpp>
#include <networking/detail/server/WaitingConnections.hpp>
#include <networking/detail/tls/PeerIdentity.hpp>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace networking {
namespace detail {

/// A connection that the one-at-a-time engine has accepted: its descriptor
/// until the stream takes it over, its peer, and its tally, `tally` for a
/// connection of one exchange or `keptTally` for a kept one.
struct SerialAccepted
{
    OwnedDescriptor connection;
    boost::asio::ip::tcp::endpoint peer;
    CountedExchange tally;
    CountedConnection keptTally;
    /// A kept connection: once its stream has the descriptor, a transfer may
    /// still go straight to it (nothing of the loop's waits on it then).
    bool kept = false;
};

/// One exchange at a time: accept, receive one request (as Framing.hpp says:
/// a request framed by its head in two parts under one deadline, refused
/// unread past the size limit), call the request callback, send its
/// response, close; the next accept is tried only then.
/// A transfer that has to wait does so on the loop thread (a nested wait), so
/// other handlers of the loop go on meanwhile. A server serving this way
/// always has exactly one accept pending (a wait for a connection, a pause
/// after a shortage, or the next try queued) or one exchange in progress.
///
/// Connections are taken with a non-blocking accept. On a stream whose bytes
/// are those of the descriptor (PlainOnDescriptor), a request that has
/// already arrived and a response that fits into the socket's buffer take one
/// system call each, with no deadline and no registration with the loop;
/// only a transfer that has to wait hands the descriptor to the stream. Any
/// other stream takes the descriptor at once. A response whose data() is a
/// reference into it is written from there.
///
/// With kept connections (KeptConnectionRules::keep) exchanges still run one
/// at a time, but a connection that waits between two of them is no
/// exchange: the engine goes on accepting, and the loop watches the waiting
/// connections meanwhile (SerialKeptConnection). A trigger that comes while
/// an exchange is in progress (a kept connection's next request, the
/// listening socket, a new advertisement), in a nested wait of that
/// exchange, is deferred until it ends: then the kept connections whose
/// requests came are served in turn, and accepting goes on.
///
/// A request callback that answers later (Callbacks::onRequestAnsweredLater)
/// holds the one exchange until its answer comes, but not the loop: the
/// engine returns to the loop, taking nothing else meanwhile (accepts and
/// kept connections' requests are deferred as during any exchange), and the
/// exchange goes on (its response written as any other) in the handler that
/// brings the answer, or at the handler timeout. While it waits the
/// exchange (Awaited) is owned by its timer's wait: when the loop is torn
/// down it goes unrun and unreported, as an overlapping exchange does.
template <typename Request, typename Response, typename Callbacks, typename Stream>
class SerialServerEngine final
    : public ServerEngine,
      private KeptConnectionHost<
          SerialKeptConnection<Stream, SerialAccepted, typename Callbacks::Peer, std::shared_ptr<const Callbacks>>>
{
public:
    SerialServerEngine(Networking& net,
                       ServerState<Callbacks>& state,
                       const ExchangeLimits& limits,
                       const KeptConnectionRules& rules = {},
                       ServerStreamFactory<Stream> makeStream = {})
        : Host(rules), net(net), state(state), requestTimeout(limits.requestTimeout),
          responseTimeout(limits.responseTimeout), maxRequestSize(limits.maxRequestSize),
          handlerTimeout(limits.handlerTimeout),
          makeStream(std::move(makeStream)), pause(net.getIoService()),
          waiting(net.getIoService(), rules.idleTimeout, rules.maxIdleConnections)
    {}

    // Called from any thread: the loop thread does the accepting.
    void startLocked(const std::shared_ptr<void>& owner) override
    {
        self = owner;
        acceptSoonLocked(owner);
    }

    void stopLocked() noexcept override
    {
        pause.end();
        if (this->rules.keep) {
            closeEndedSoonLocked();
        }
    }

private:
    using Endpoint = boost::asio::ip::tcp::endpoint;
    using CallbacksPtr = std::shared_ptr<const Callbacks>;
    using Accepted = SerialAccepted;
    using KeptConnection = SerialKeptConnection<Stream, Accepted, typename Callbacks::Peer, CallbacksPtr>;
    using Host = KeptConnectionHost<KeptConnection>;

    // At most this many exchanges in one handler, so that a flood of
    // connections whose transfers never wait cannot hold back the loop's
    // other handlers.
    static constexpr std::size_t ACCEPT_BATCH = 16;

    // Called with the mutex held. A stopped loop never runs again, so
    // nothing is queued on it.
    void acceptSoonLocked(const std::shared_ptr<void>& owner)
    {
        if (net.getIoService().stopped()) {
            return;
        }
        boost::asio::post(net.getIoService(), [owner, this, armedGeneration = state.generation] {
            acceptNext(owner, armedGeneration, {});
        });
    }

    // Called with the mutex held: the backlog was empty.
    void awaitConnectionLocked(const std::shared_ptr<void>& owner)
    {
        state.acceptor.async_wait(
            boost::asio::ip::tcp::acceptor::wait_read,
            [owner, this, armedGeneration = state.generation](const boost::system::error_code& waitError) {
                acceptNext(owner, armedGeneration, waitError);
            });
    }

    // The one place that accepts, on the loop thread. Serves the connections
    // it takes one after another; whatever cannot be armed or taken ends
    // accepting, reported once. Once the loop is going away (its Networking
    // being destroyed) it takes nothing more: a connection taken then could
    // only fail, and the exchange that was running has made its report.
    void acceptNext(const std::shared_ptr<void>& owner,
                    unsigned long armedGeneration,
                    boost::system::error_code waitError) noexcept
    {
        if ((this->rules.keep && exchanging) || awaiting) {
            deferAccept(armedGeneration, waitError);
            return;
        }
        for (std::size_t served = 0;; ++served) {
            if (net.getIoService().stopped()) {
                return;
            }
            Accepted accepted;
            CallbacksPtr callbacks;
            std::exception_ptr failure;
            bool taken = false;
            {
                std::lock_guard<std::mutex> lock(state.mutex);
                if (!state.isCurrentLocked(armedGeneration)) {
                    return; // stopped or moved meanwhile
                }
                callbacks = state.current;
                try {
                    if (served == ACCEPT_BATCH) {
                        acceptSoonLocked(owner);
                    } else {
                        taken = takeLocked(owner, waitError, accepted, failure);
                    }
                } catch (...) {
                    failure = std::current_exception();
                }
            }
            waitError = {};
            if (failure) {
                reportExchangeFailure(failure, callbacks->onNetworkError);
            }
            if (!taken) {
                return;
            }
            if (this->rules.keep) {
                serveKept(owner, callbacks, accepted, armedGeneration);
            } else if (callbacks->onRequestAnsweredLater) {
                serveLater(owner, callbacks, accepted, armedGeneration);
            } else {
                serve(*callbacks, accepted);
            }
            if (awaiting) {
                // The exchange awaits its answer: accepting goes on from the
                // handler that brings it, once the exchange is over.
                deferAccept(armedGeneration, {});
                return;
            }
        }
    }

    // Called with the mutex held. True when `accepted` holds a connection;
    // otherwise the next accept is armed, or throws what ends accepting. The
    // first shortage of an episode is left in `shortage` to be reported.
    bool takeLocked(const std::shared_ptr<void>& owner,
                    const boost::system::error_code& waitError,
                    Accepted& accepted,
                    std::exception_ptr& shortage)
    {
        throwIfWaitFailed(state.counters, waitError);
        const auto makeRetry = [&owner, this] {
            return [owner, this, armedGeneration = state.generation](const boost::system::error_code&) {
                acceptNext(owner, armedGeneration, {});
            };
        };
        switch (takeNextConnection(state.acceptor.native_handle(),
                                   state.counters,
                                   pause,
                                   accepted.connection,
                                   accepted.peer,
                                   shortage,
                                   makeRetry)) {
        case Taken::connection:
            if (this->rules.keep) {
                accepted.keptTally = CountedConnection(state.counters);
                accepted.kept = true;
            } else {
                accepted.tally = CountedExchange(state.counters);
            }
            return true;
        case Taken::none:
            awaitConnectionLocked(owner);
            return false;
        case Taken::shortage: // paused
        case Taken::fatal:    // thrown
            break;
        }
        return false;
    }

    // Decoding the request, the request callback and encoding the response
    // are user code fed by the peer: whatever they throw costs this connection
    // only and never escapes into the loop. The connection closes after the
    // report, when the stream and the descriptor go.
    void serve(const Callbacks& callbacks, Accepted& accepted) noexcept
    {
        try {
            Stream stream(makeStream(net.getIoService()));
            try {
                exchange(callbacks, accepted, stream, Round{});
                accepted.tally.answered();
            } catch (...) {
                accepted.tally.failed();
                reportExchangeFailure(std::current_exception(), callbacks.onNetworkError);
            }
        } catch (...) {
            accepted.tally.failed();
            reportExchangeFailure(std::current_exception(), callbacks.onNetworkError);
        }
    }

    using Peer = typename Callbacks::Peer;

    // Which exchange of its connection one is.
    struct Round
    {
        // Null: the only one. A kept connection's: its Peer once known.
        std::optional<Peer>* kept = nullptr;
        // A kept connection's first (a handshake, over TLS); a later one
        // begins with the wait for application data.
        bool first = true;
    };

    // The response lives until its bytes are written, for a data() that
    // returns a view of them. A stream with a handshake spends the request
    // timeout on the handshake and the request together, and the response
    // timeout on the response and the stream's last message together. Each
    // wait that runs out of time says so (ExchangeSteps.hpp), naming the
    // timeout it shares. A kept connection sends no last message (it may
    // take the next request), and is set to reset on close once its first
    // exchange has begun (ConnectionClose.hpp). False when the peer of a
    // kept connection closed it in order before its next request began.
    bool exchange(const Callbacks& callbacks, Accepted& accepted, Stream& stream, const Round& round)
    {
        auto bytes = receive(accepted, stream, round);
        if (!bytes) {
            return false;
        }
        const Request request(std::move(*bytes));
        std::optional<Peer> only;
        const Response response =
            callbacks.onRequestReceived(identify(accepted, stream, round.kept != nullptr ? *round.kept : only), request);
        send(response, accepted, stream, round);
        return true;
    }

    // The request's bytes, none when the peer of a kept connection closed it
    // in order before its next request began.
    std::optional<MessageBuffer<Request>> receive(Accepted& accepted, Stream& stream, const Round& round)
    {
        if constexpr (!PlainOnDescriptor<Stream>::value) {
            auto requestLeft = requestTimeout;
            if (round.first) {
                adopt(stream, accepted);
            }
            if constexpr (NeedsHandshake<Stream>::value) {
                const auto started = SteadyClock::now();
                if (round.first) {
                    namingTimeOut(ServerHandshake<Stream>::STEP, requestTimeout, [&] {
                        ServerHandshake<Stream>::within(net, stream, requestTimeout);
                    });
                    if (round.kept != nullptr) {
                        resetOnClose(stream.lowest_layer().native_handle());
                    }
                } else if (!nextRequestBegins(stream)) {
                    return std::nullopt;
                }
                requestLeft = timeLeft(RECEIVE_STEP, requestTimeout, started);
            }
            const auto requestLimit = wholeMessageLimit<Request>(requestLeft);
            return readWholeMessage<Request>(maxRequestSize, [&](const boost::asio::mutable_buffer& part) {
                namingTimeOut(RECEIVE_STEP, requestTimeout, [&] {
                    utils::detail::readWithin(net, stream, part, requestLimit);
                });
            });
        } else {
            if (round.kept != nullptr && round.first) {
                resetOnClose(accepted.connection.get());
            }
            return receiveRequest(accepted, stream);
        }
    }

    // The response and, on a connection of one exchange over a stream with
    // a handshake, its last message.
    void send(const Response& response, Accepted& accepted, Stream& stream, const Round& round)
    {
        if constexpr (!PlainOnDescriptor<Stream>::value) {
            const auto started = SteadyClock::now();
            const auto& responseBytes = response.data();
            namingTimeOut(SEND_STEP, responseTimeout, [&] {
                utils::write(net, stream, boost::asio::buffer(responseBytes), responseTimeout);
            });
            if constexpr (NeedsHandshake<Stream>::value) {
                if (round.kept == nullptr) {
                    const auto closingLeft = timeLeft(ServerClosing<Stream>::STEP, responseTimeout, started);
                    namingTimeOut(ServerClosing<Stream>::STEP, responseTimeout, [&] {
                        ServerClosing<Stream>::within(net, stream, closingLeft);
                    });
                }
            }
            (void)accepted;
        } else {
            (void)round;
            sendResponse(response, accepted, stream);
        }
    }

    // Over TLS, a kept connection's next exchange: false when the peer's
    // close_notify came instead of a request.
    bool nextRequestBegins(Stream& stream)
    {
        if constexpr (NeedsHandshake<Stream>::value) {
            try {
                namingTimeOut(RECEIVE_STEP, requestTimeout, [&] {
                    ServerNextRequest<Stream>::within(net, stream, requestTimeout);
                });
            } catch (const boost::system::system_error& error) {
                if (error.code() == boost::asio::error::eof) {
                    return false;
                }
                throw;
            }
        }
        (void)stream;
        return true;
    }

    // Who sent the request, into `identified` unless it is there already (a
    // kept connection's, as its first exchange saw it).
    static const Peer& identify(const Accepted& accepted, const Stream& stream, std::optional<Peer>& identified)
    {
        if (!identified) {
            identified.emplace(
                Peer{accepted.peer, PeerCertificateOf<Stream>::get(stream), ResumedSessionOf<Stream>::get(stream)});
        }
        return *identified;
    }

    // What is left of `timeout` since `started`: the time-out of `step`, as
    // its deadline would say, when nothing is.
    static boost::posix_time::time_duration timeLeft(const char* step,
                                                     const boost::posix_time::time_duration& timeout,
                                                     SteadyClock::time_point started)
    {
        const auto left = timeout - toTimeDuration(SteadyClock::now() - started);
        if (!(boost::posix_time::time_duration(0, 0, 0) < left)) {
            throw timedOut(step, timeout);
        }
        return left;
    }

    // A request framed by its head in two parts: the first that has to wait
    // fixes the deadline of the whole request, which then bounds the rest too.
    MessageBuffer<Request> receiveRequest(Accepted& accepted, Stream& stream)
    {
        if constexpr (IsFramedByHead<Request>::value) {
            std::optional<SteadyClock::time_point> deadline;
            auto bytes = readWholeMessage<Request>(maxRequestSize, [&](const boost::asio::mutable_buffer& part) {
                readRequestPart(accepted, stream, part, [&] {
                    if (!deadline) {
                        deadline = utils::detail::deadlineOf(requestTimeout);
                    }
                    return *deadline;
                });
            });
            return bytes;
        } else {
            auto bytes = Request::emptyBuffer();
            readRequestPart(accepted, stream, boost::asio::buffer(bytes), [this] {
                return requestTimeout;
            });
            return bytes;
        }
    }

    // All of `part`: at once when it has arrived; otherwise the stream takes
    // the descriptor and waits on the loop within waitLimit() (a timeout that
    // starts with the wait, or a deadline), asked for only then.
    template <typename WaitLimit>
    void readRequestPart(Accepted& accepted,
                         Stream& stream,
                         const boost::asio::mutable_buffer& part,
                         const WaitLimit& waitLimit)
    {
        std::size_t got = 0;
        // Only the rest of a request may find the descriptor taken over, or
        // any part of a kept connection's after its first exchange.
        if (!IsFramedByHead<Request>::value || accepted.connection || accepted.kept) {
            requireLoop();
            const auto error = receiveAvailable(directDescriptor(accepted, stream), part.data(), part.size(), got);
            if (error != boost::asio::error::would_block) {
                if (error) {
                    throw boost::system::system_error(error);
                }
                return;
            }
            if (accepted.connection) {
                adopt(stream, accepted);
            }
        }
        namingTimeOut(RECEIVE_STEP, requestTimeout, [&] {
            utils::detail::readWithin(net, stream, part + got, waitLimit());
        });
    }

    void sendResponse(const Response& response, Accepted& accepted, Stream& stream)
    {
        const auto& bytes = response.data();
        const auto buffer = boost::asio::buffer(bytes);
        std::size_t put = 0;
        if (accepted.connection || accepted.kept) {
            requireLoop();
            const auto error = sendAvailable(directDescriptor(accepted, stream), buffer.data(), buffer.size(), put);
            if (error != boost::asio::error::would_block) {
                if (error) {
                    throw boost::system::system_error(error);
                }
                return;
            }
            if (accepted.connection) {
                adopt(stream, accepted);
            }
        }
        namingTimeOut(SEND_STEP, responseTimeout, [&] {
            utils::write(net, stream, buffer + put, responseTimeout);
        });
    }

    // A transfer on the loop fails with would_block once the loop has been
    // told to stop; a shortcut must not succeed where it would have failed.
    void requireLoop()
    {
        if (net.getIoService().stopped()) {
            throw boost::system::system_error(boost::asio::error::would_block);
        }
    }

    // Where a transfer may go straight to the descriptor: the accepted one
    // until the stream takes it over, then (a kept connection's) the stream's.
    static int directDescriptor(Accepted& accepted, Stream& stream)
    {
        return accepted.connection ? accepted.connection.get() : socketOf(stream).native_handle();
    }

    // From here on the stream owns the descriptor and transfers wait on the loop.
    static void adopt(Stream& stream, Accepted& accepted)
    {
        boost::system::error_code error;
        stream.lowest_layer().assign(accepted.peer.protocol(), accepted.connection.get(), error);
        if (error) {
            throw boost::system::system_error(error);
        }
        accepted.connection.release();
    }

    // Kept connections (below): one exchange at a time, the others deferred
    // while it runs.

    // An accept that came while an exchange was in progress: the newest
    // generation's counts, an older one's would end at once.
    struct DeferredAccept
    {
        unsigned long generation;
        boost::system::error_code waitError;
    };

    void deferAccept(unsigned long generation, const boost::system::error_code& waitError) noexcept
    {
        if (!deferredAccept || deferredAccept->generation <= generation) {
            deferredAccept = DeferredAccept{generation, waitError};
        }
    }

    // Once no exchange is in progress: the accept deferred meanwhile, if any.
    void acceptDeferred(const std::shared_ptr<void>& owner) noexcept
    {
        if (exchanging || !deferredAccept) {
            return;
        }
        const auto deferred = *deferredAccept;
        deferredAccept.reset();
        acceptNext(owner, deferred.generation, deferred.waitError);
    }

    // Runs `serve` as the exchange in progress, then those of the kept
    // connections whose requests came meanwhile, then any accept deferred.
    template <typename Serve> void exclusively(const std::shared_ptr<void>& owner, Serve serve) noexcept
    {
        exchanging = true;
        serve();
        carryOn(owner);
    }

    // After an exchange (unless it awaits its answer, whose handler calls
    // this again): the kept connections whose requests came, then any
    // accept deferred.
    void carryOn(const std::shared_ptr<void>& owner) noexcept
    {
        while (!awaiting && !ready.empty()) {
            const auto next = std::move(ready.front());
            ready.pop_front();
            serveNext(owner, next);
        }
        if (awaiting) {
            return;
        }
        exchanging = false;
        acceptDeferred(owner);
    }

    // A connection just accepted: its first exchange, as the one in progress.
    void serveKept(const std::shared_ptr<void>& owner,
                   const CallbacksPtr& callbacks,
                   Accepted& accepted,
                   unsigned long generation) noexcept
    {
        std::shared_ptr<KeptConnection> connection;
        try {
            connection = std::make_shared<KeptConnection>(static_cast<Host&>(*this),
                                                          makeStream(net.getIoService()),
                                                          std::move(accepted),
                                                          callbacks,
                                                          generation);
        } catch (...) {
            accepted.keptTally.failed();
            reportExchangeFailure(std::current_exception(), callbacks->onNetworkError);
            return;
        }
        exclusively(owner, [&] {
            runExchange(owner, connection, true);
        });
    }

    // A kept connection whose next request has come, once no other exchange
    // is in progress.
    void serveNext(const std::shared_ptr<void>& owner, const std::shared_ptr<KeptConnection>& connection) noexcept
    {
        if (net.getIoService().stopped()) {
            return; // as accepting does: the connection goes unserved
        }
        if (connection->isClosed()) {
            return;
        }
        if (!serving(connection->generation())) {
            connection->closeBetweenExchanges();
            return;
        }
        connection->accepted.keptTally.exchangeStarts();
        runExchange(owner, connection, false);
    }

    // One exchange of a kept connection, then the wait for the next request,
    // or the orderly close. A failure resets the connection (as it goes).
    void runExchange(const std::shared_ptr<void>& owner,
                     const std::shared_ptr<KeptConnection>& connection,
                     bool first) noexcept
    {
        auto& accepted = connection->accepted;
        const auto& callbacks = *connection->callbacks;
        if (callbacks.onRequestAnsweredLater) {
            runLater(owner, connection, first);
            return;
        }
        try {
            if (!exchange(callbacks, accepted, connection->stream, Round{&connection->identified, first})) {
                connection->closeBetweenExchanges(); // the peer's close_notify
                return;
            }
        } catch (...) {
            keptExchangeFailed(connection, std::current_exception());
            return;
        }
        keptExchangeAnswered(owner, connection);
    }

    // A kept connection's exchange failed: reported, and the connection reset.
    void keptExchangeFailed(const std::shared_ptr<KeptConnection>& connection,
                            const std::exception_ptr& failure) noexcept
    {
        auto& accepted = connection->accepted;
        accepted.keptTally.failed();
        reportExchangeFailure(failure, connection->callbacks->onNetworkError);
        accepted.connection.reset();
        boost::system::error_code ignoredError;
        socketOf(connection->stream).close(ignoredError);
    }

    // A kept connection's response is written: it waits for the next
    // request, or closes in order.
    void keptExchangeAnswered(const std::shared_ptr<void>& owner,
                              const std::shared_ptr<KeptConnection>& connection) noexcept
    {
        auto& accepted = connection->accepted;
        ++connection->answered;
        if (this->rules.lastExchange(connection->answered) || !serving(connection->generation())) {
            accepted.keptTally.answeredAndCloses();
            connection->closeBetweenExchanges();
            return;
        }
        accepted.keptTally.answeredAndWaits();
        if (accepted.connection) {
            try {
                adopt(connection->stream, accepted); // the loop watches it from now on
            } catch (...) {
                connection->closeBetweenExchanges();
                return;
            }
        }
        connection->startWaiting(owner);
    }

    // Answers that come later (below): the exchange waits, the loop runs.

    // An exchange whose answer is awaited: the stream and descriptor of a
    // connection of its own, or the kept connection it is one exchange of.
    class Awaited final : public AnswerTarget<Response>, public std::enable_shared_from_this<Awaited>
    {
    public:
        Awaited(SerialServerEngine& engine,
                std::shared_ptr<void> owner,
                CallbacksPtr callbacks,
                unsigned long generation,
                Accepted&& accepted)
            : engine(engine), owner(std::move(owner)), callbacks(std::move(callbacks)), generation(generation),
              accepted(std::move(accepted)), timer(engine.net.getIoService())
        {}

        Awaited(const Awaited&) = delete;
        Awaited& operator=(const Awaited&) = delete;

        ~Awaited() { endPending(); }

        void answerCame(std::optional<Response> response, boost::system::error_code failure) noexcept override
        {
            ++step; // the timer's wait, when it completes, does nothing
            try {
                timer.cancel();
            } catch (...) {
                // It then expires in its time and finds a newer step.
            }
            engine.resume(*this, std::move(response), response ? nullptr : answerFailedFailure(failure));
        }

        void endPending() noexcept
        {
            if (pending) {
                pending->end();
                pending.reset();
            }
        }

        SerialServerEngine& engine;
        const std::shared_ptr<void> owner; // the server, as a running exchange holds it
        const CallbacksPtr callbacks;
        const unsigned long generation;
        Accepted accepted;             // a connection of its own
        std::optional<Stream> stream;  // a connection of its own
        std::shared_ptr<KeptConnection> kept;
        bool first = true;
        boost::asio::steady_timer timer;
        unsigned step = 0;
        std::shared_ptr<PendingAnswer<Response>> pending;
    };

    enum class Asked
    {
        answered,  // before the callback returned: the answer is in hand
        awaited,   // later
        peerClosed // a kept connection's peer closed in order instead
    };

    // Reads the request and gives it to the callback with a PendingAnswer.
    // Answered: `response` holds the response, or `failure` the failure.
    Asked ask(Awaited& awaited,
              Accepted& accepted,
              Stream& stream,
              const Round& round,
              std::optional<Response>& response,
              std::exception_ptr& failure)
    {
        auto bytes = receive(accepted, stream, round);
        if (!bytes) {
            return Asked::peerClosed;
        }
        const Request request(std::move(*bytes));
        std::optional<Peer> only;
        const Peer& peer = identify(accepted, stream, round.kept != nullptr ? *round.kept : only);
        awaited.pending = std::make_shared<PendingAnswer<Response>>(
            net.getIoService(), std::weak_ptr<AnswerTarget<Response>>(awaited.shared_from_this()));
        awaited.callbacks->onRequestAnsweredLater(peer, request, awaited.pending);
        boost::system::error_code code;
        if (!awaited.pending->callbackReturned(response, code)) {
            return Asked::awaited;
        }
        awaited.endPending();
        if (!response) {
            failure = answerFailedFailure(code);
        }
        return Asked::answered;
    }

    // An accepted connection's exchange with a callback that answers later;
    // `awaiting` once it awaits its answer.
    void serveLater(const std::shared_ptr<void>& owner,
                    const CallbacksPtr& callbacks,
                    Accepted& accepted,
                    unsigned long generation) noexcept
    {
        std::shared_ptr<Awaited> awaited;
        try {
            awaited = std::make_shared<Awaited>(*this, owner, callbacks, generation, std::move(accepted));
            awaited->stream.emplace(makeStream(net.getIoService()));
        } catch (...) {
            (awaited ? awaited->accepted : accepted).tally.failed();
            reportExchangeFailure(std::current_exception(), callbacks->onNetworkError);
            return;
        }
        std::optional<Response> response;
        std::exception_ptr failure;
        try {
            if (ask(*awaited, awaited->accepted, *awaited->stream, Round{}, response, failure) == Asked::awaited) {
                awaitAnswer(awaited, handlerTimeout);
                return;
            }
        } catch (...) {
            failure = std::current_exception();
        }
        finishOwn(*awaited, response, failure);
    }

    // A kept connection's exchange with a callback that answers later.
    void runLater(const std::shared_ptr<void>& owner, const std::shared_ptr<KeptConnection>& connection, bool first) noexcept
    {
        std::shared_ptr<Awaited> awaited;
        std::optional<Response> response;
        std::exception_ptr failure;
        try {
            awaited = std::make_shared<Awaited>(*this, owner, connection->callbacks, connection->generation(), Accepted{});
            awaited->kept = connection;
            awaited->first = first;
            switch (ask(*awaited,
                        connection->accepted,
                        connection->stream,
                        Round{&connection->identified, first},
                        response,
                        failure)) {
            case Asked::peerClosed:
                connection->closeBetweenExchanges(); // the peer's close_notify
                return;
            case Asked::awaited:
                awaitAnswer(awaited, handlerTimeout);
                return;
            case Asked::answered:
                break;
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (!awaited) {
            keptExchangeFailed(connection, failure);
            return;
        }
        finishKept(*awaited, response, failure);
    }

    // The wait for the answer holds the exchange and the engine's one
    // exchange; the loop goes on.
    void awaitAnswer(const std::shared_ptr<Awaited>& awaited, const boost::posix_time::time_duration& timeout)
    {
        const unsigned armedStep = ++awaited->step;
        awaited->timer.expires_at(deadlineAfter(SteadyClock::now(), timeout));
        awaited->timer.async_wait([awaited, armedStep](const boost::system::error_code& error) {
            if (!error && armedStep == awaited->step) {
                awaited->engine.answerTimedOut(awaited);
            }
        });
        awaiting = true;
    }

    // Unless the answer is already on its way to the loop (then waited for).
    void answerTimedOut(const std::shared_ptr<Awaited>& awaited) noexcept
    {
        if (!awaited->pending->expire()) {
            try {
                awaitAnswer(awaited, boost::posix_time::pos_infin);
                return;
            } catch (...) {
                resume(*awaited, std::nullopt, std::current_exception());
                return;
            }
        }
        resume(*awaited, std::nullopt, answerTimedOutFailure(handlerTimeout));
    }

    // The awaited exchange goes on in this handler, then the engine.
    void resume(Awaited& awaited, std::optional<Response> response, std::exception_ptr failure) noexcept
    {
        if (awaited.kept) {
            finishKept(awaited, response, failure);
            awaiting = false;
            carryOn(awaited.owner);
        } else {
            finishOwn(awaited, response, failure);
            awaiting = false;
            acceptDeferred(awaited.owner);
        }
    }

    // Sends the response, counts and reports as serve() does; the
    // connection closes.
    void finishOwn(Awaited& awaited, const std::optional<Response>& response, std::exception_ptr failure) noexcept
    {
        awaited.endPending();
        auto& accepted = awaited.accepted;
        if (response) {
            try {
                send(*response, accepted, *awaited.stream, Round{});
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (failure) {
            accepted.tally.failed();
            reportExchangeFailure(failure, awaited.callbacks->onNetworkError);
        } else {
            accepted.tally.answered();
        }
        awaited.stream.reset();
        accepted.connection.reset();
    }

    // As runExchange() after its exchange.
    void finishKept(Awaited& awaited, const std::optional<Response>& response, std::exception_ptr failure) noexcept
    {
        awaited.endPending();
        const auto& connection = awaited.kept;
        if (response) {
            try {
                send(*response, connection->accepted, connection->stream, Round{&connection->identified, awaited.first});
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (failure) {
            keptExchangeFailed(connection, failure);
            return;
        }
        keptExchangeAnswered(awaited.owner, connection);
    }

    WaitingConnections& waitingConnections() noexcept override { return waiting; }

    bool serving(unsigned long generation) noexcept override
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        return state.isCurrentLocked(generation);
    }

    void nextRequestCame(const std::shared_ptr<KeptConnection>& connection,
                         const std::shared_ptr<void>& waitingOwner) noexcept override
    {
        const auto owner = waitingOwner; // the connection's own, which it lets go of now
        connection->leaveWaiting();
        if (exchanging) {
            try {
                ready.push_back(connection);
            } catch (...) {
                connection->closeBetweenExchanges(); // memory ran out: its request is never taken
            }
            return;
        }
        exclusively(owner, [&] {
            serveNext(owner, connection);
        });
    }

    // Called with the mutex held, from any thread: the kept connections of
    // the generation that has just ended close on the loop thread (none as
    // the server goes: then nothing is kept). Should memory run out, each
    // closes when it next wakes, at the latest when its idle time runs out.
    void closeEndedSoonLocked() noexcept
    {
        postWhileOwned(net, self, [this] {
            closeEnded();
        });
    }

    // Those whose requests came during the exchange in progress close when
    // their turn comes.
    void closeEnded() noexcept
    {
        unsigned long current = 0;
        bool running = false;
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            current = state.generation;
            running = state.running;
        }
        waiting.closeWhere([current, running](unsigned long generation) {
            return !running || generation != current;
        });
    }

    Networking& net;
    ServerState<Callbacks>& state;
    const boost::posix_time::time_duration requestTimeout;
    const boost::posix_time::time_duration responseTimeout;
    const std::size_t maxRequestSize;
    const boost::posix_time::time_duration handlerTimeout;
    const ServerStreamFactory<Stream> makeStream;
    AcceptPause pause; // under the mutex of `state`
    std::weak_ptr<void> self; // under the mutex of `state`
    // Loop thread only.
    bool exchanging = false;
    bool awaiting = false; // an exchange awaits its answer
    std::optional<DeferredAccept> deferredAccept;
    std::deque<std::shared_ptr<KeptConnection>> ready; // each holds nothing of the engine's
    WaitingConnections waiting;
};

} // namespace detail
} // namespace networking

#endif
