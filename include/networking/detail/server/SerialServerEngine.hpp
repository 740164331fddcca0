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
#include <networking/detail/server/ExchangeFailure.hpp>
#include <networking/detail/server/ExchangeLimits.hpp>
#include <networking/detail/server/ExchangeSteps.hpp>
#include <networking/detail/server/ServerCounters.hpp>
#include <networking/detail/server/ServerEngine.hpp>
#include <networking/detail/server/ServerState.hpp>
#include <networking/detail/server/TakeNextConnection.hpp>
#include <networking/detail/tls/PeerIdentity.hpp>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace networking {
namespace detail {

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
template <typename Request, typename Response, typename Callbacks, typename Stream>
class SerialServerEngine final : public ServerEngine
{
public:
    SerialServerEngine(Networking& net,
                       ServerState<Callbacks>& state,
                       const ExchangeLimits& limits,
                       ServerStreamFactory<Stream> makeStream = {})
        : net(net), state(state), requestTimeout(limits.requestTimeout), responseTimeout(limits.responseTimeout),
          maxRequestSize(limits.maxRequestSize), makeStream(std::move(makeStream)), pause(net.getIoService())
    {}

    // Called from any thread: the loop thread does the accepting.
    void startLocked(const std::shared_ptr<void>& owner) override { acceptSoonLocked(owner); }

    void stopLocked() noexcept override { pause.end(); }

private:
    using Endpoint = boost::asio::ip::tcp::endpoint;
    using CallbacksPtr = std::shared_ptr<const Callbacks>;

    struct Accepted
    {
        OwnedDescriptor connection; // until the stream takes it over
        Endpoint peer;
        CountedExchange tally;
    };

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
            serve(*callbacks, accepted);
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
            accepted.tally = CountedExchange(state.counters);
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
                exchange(callbacks, accepted, stream);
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

    // The response lives until its bytes are written, for a data() that
    // returns a view of them. A stream with a handshake spends the request
    // timeout on the handshake and the request together, and the response
    // timeout on the response and the stream's last message together. Each
    // wait that runs out of time says so (ExchangeSteps.hpp), naming the
    // timeout it shares.
    void exchange(const Callbacks& callbacks, Accepted& accepted, Stream& stream)
    {
        using Peer = typename Callbacks::Peer;
        if constexpr (!PlainOnDescriptor<Stream>::value) {
            adopt(stream, accepted);
            auto requestLeft = requestTimeout;
            if constexpr (NeedsHandshake<Stream>::value) {
                const auto started = SteadyClock::now();
                namingTimeOut(ServerHandshake<Stream>::STEP, requestTimeout, [&] {
                    ServerHandshake<Stream>::within(net, stream, requestTimeout);
                });
                requestLeft = timeLeft(RECEIVE_STEP, requestTimeout, started);
            }
            const auto requestLimit = wholeMessageLimit<Request>(requestLeft);
            auto bytes = readWholeMessage<Request>(maxRequestSize, [&](const boost::asio::mutable_buffer& part) {
                namingTimeOut(RECEIVE_STEP, requestTimeout, [&] {
                    utils::detail::readWithin(net, stream, part, requestLimit);
                });
            });
            const Request request(std::move(bytes));
            const Response response = callbacks.onRequestReceived(
                Peer{accepted.peer, PeerCertificateOf<Stream>::get(stream), ResumedSessionOf<Stream>::get(stream)},
                request);
            const auto started = SteadyClock::now();
            const auto& responseBytes = response.data();
            namingTimeOut(SEND_STEP, responseTimeout, [&] {
                utils::write(net, stream, boost::asio::buffer(responseBytes), responseTimeout);
            });
            if constexpr (NeedsHandshake<Stream>::value) {
                const auto closingLeft = timeLeft(ServerClosing<Stream>::STEP, responseTimeout, started);
                namingTimeOut(ServerClosing<Stream>::STEP, responseTimeout, [&] {
                    ServerClosing<Stream>::within(net, stream, closingLeft);
                });
            }
        } else {
            const Request request = receiveRequest(accepted, stream);
            const Response response = callbacks.onRequestReceived(Peer{accepted.peer, std::nullopt, false}, request);
            sendResponse(response, accepted, stream);
        }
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
    Request receiveRequest(Accepted& accepted, Stream& stream)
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
            return Request(std::move(bytes));
        } else {
            auto bytes = Request::emptyBuffer();
            readRequestPart(accepted, stream, boost::asio::buffer(bytes), [this] {
                return requestTimeout;
            });
            return Request(std::move(bytes));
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
        // Only the rest of a request may find the descriptor taken over.
        if (!IsFramedByHead<Request>::value || accepted.connection) {
            requireLoop();
            const auto error = receiveAvailable(accepted.connection.get(), part.data(), part.size(), got);
            if (error != boost::asio::error::would_block) {
                if (error) {
                    throw boost::system::system_error(error);
                }
                return;
            }
            adopt(stream, accepted);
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
        if (accepted.connection) {
            requireLoop();
            const auto error = sendAvailable(accepted.connection.get(), buffer.data(), buffer.size(), put);
            if (error != boost::asio::error::would_block) {
                if (error) {
                    throw boost::system::system_error(error);
                }
                return;
            }
            adopt(stream, accepted);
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

    Networking& net;
    ServerState<Callbacks>& state;
    const boost::posix_time::time_duration requestTimeout;
    const boost::posix_time::time_duration responseTimeout;
    const std::size_t maxRequestSize;
    const ServerStreamFactory<Stream> makeStream;
    AcceptPause pause; // under the mutex of `state`
};

} // namespace detail
} // namespace networking

#endif
