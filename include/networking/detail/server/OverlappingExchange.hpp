#ifndef NETWORKING_DETAIL_SERVER_OVERLAPPINGEXCHANGE_HPP
#define NETWORKING_DETAIL_SERVER_OVERLAPPINGEXCHANGE_HPP

#include <networking/detail/io/Clock.hpp>
#include <networking/detail/io/OwnedDescriptor.hpp>
#include <networking/detail/io/StepErrors.hpp>
#include <networking/detail/io/StreamTraits.hpp>
#include <networking/detail/io/Transfer.hpp>
#include <networking/detail/io/TransferAllAtOnce.hpp>
#include <networking/detail/message/Framing.hpp>
#include <networking/detail/message/WireForm.hpp>
#include <networking/detail/server/AnswerErrors.hpp>
#include <networking/detail/server/ConnectionClose.hpp>
#include <networking/detail/server/ExchangeFailure.hpp>
#include <networking/detail/server/ExchangeLimits.hpp>
#include <networking/detail/server/ExchangeSlot.hpp>
#include <networking/detail/server/ExchangeSteps.hpp>
#include <networking/detail/server/KeptConnectionHost.hpp>
#include <networking/detail/server/NextRequest.hpp>
#include <networking/detail/server/PendingAnswer.hpp>
#include <networking/detail/server/SerialSteps.hpp>
#include <networking/detail/server/ServerCounters.hpp>
#include <networking/detail/server/WaitingConnections.hpp>
#include <networking/detail/tls/PeerIdentity.hpp>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace networking {
namespace detail {

/// One connection of a server that overlaps its exchanges: (handshake,) read
/// one request within the request timeout (as Framing.hpp says: a request
/// framed by its head in two parts under one deadline, refused unread past
/// the size limit), call the request callback, write
/// the response (and the stream's last message) within the response timeout,
/// close. Every step is a handler
/// on the loop thread; nothing waits. A failure goes to the error callback
/// once, and the exchange's slot goes back once it is over, failed or not,
/// whatever a step or a callback throws. A wait that runs out of time is
/// reported naming the step that was waiting and the timeout it shares
/// (ExchangeSteps.hpp).
///
/// The connection starts as a bare non-blocking descriptor. On a stream whose
/// bytes are those of the descriptor (PlainOnDescriptor), a request that has
/// already arrived and a response that fits into the socket's buffer take one
/// system call each, with no deadline and no registration with the loop;
/// only a transfer that has to wait hands the descriptor to the stream. Any
/// other stream takes the descriptor at once. A response whose data() is a
/// reference into it is written from there.
///
/// The pending handlers own the exchange. When the loop is torn down they are
/// destroyed unrun, and the exchange goes with them without a report.
///
/// A kept connection (its engine a KeptConnectionHost) carries one exchange
/// after another. Once a response is written it gives its slot back and
/// waits, holding the engine, for the first byte of its next request; its
/// next exchange begins with a slot of its own, as an accepted connection's
/// does. Over TLS it makes one handshake, sends no close_notify after each
/// response, and its next exchange begins by waiting for application data,
/// so that a peer's close_notify ends it in order. It ends in order between
/// exchanges (ConnectionClose.hpp), with a reset after a failure.
///
/// A request callback that answers later (Callbacks::onRequestAnsweredLater)
/// is given a PendingAnswer and returns; the exchange keeps its slot and
/// waits, owned by its deadline's wait (up to the handler timeout, or for
/// good), for the answer, which comes as a handler of the loop
/// (answerCame()), or at once when the callback answered before it returned.
template <typename Request, typename Response, typename Callbacks, typename Stream>
class OverlappingExchange final
    : public std::enable_shared_from_this<OverlappingExchange<Request, Response, Callbacks, Stream>>,
      public WaitingConnection,
      public AnswerTarget<Response>
{
public:
    using Endpoint = boost::asio::ip::tcp::endpoint;
    using CallbacksPtr = std::shared_ptr<const Callbacks>;
    using Host = KeptConnectionHost<OverlappingExchange>;

    /// Takes over `connection`, a non-blocking accepted descriptor, the slot
    /// it was accepted into and its tally: `tally` for a connection of one
    /// exchange, `connectionTally` for a kept one (`kept` its engine, of
    /// `generation`), the other empty.
    template <typename... StreamArguments>
    OverlappingExchange(boost::asio::io_context& ioService,
                        OwnedDescriptor connection,
                        const Endpoint& peer,
                        ExchangeSlot slot,
                        CountedExchange tally,
                        CountedConnection connectionTally,
                        Host* kept,
                        unsigned long generation,
                        CallbacksPtr callbacks,
                        std::shared_ptr<SerialSteps> callbackSteps,
                        const ExchangeLimits& limits,
                        StreamArguments&&... streamArguments)
        : WaitingConnection(generation), slot(std::move(slot)), tally(std::move(tally)),
          connectionTally(std::move(connectionTally)), kept(kept), connection(std::move(connection)), peer(peer),
          stream(std::forward<StreamArguments>(streamArguments)...), loop(ioService), deadline(ioService),
          callbacks(std::move(callbacks)), callbackSteps(std::move(callbackSteps)),
          requestTimeout(limits.requestTimeout), responseTimeout(limits.responseTimeout),
          maxRequestSize(limits.maxRequestSize), handlerTimeout(limits.handlerTimeout)
    {}

    OverlappingExchange(const OverlappingExchange&) = delete;
    OverlappingExchange& operator=(const OverlappingExchange&) = delete;

    ~OverlappingExchange()
    {
        leaveWaitingList();
        endPendingAnswer();
    }

    /// Starts the exchange. Call on the loop thread.
    void start() noexcept
    {
        guarded([this] {
            if constexpr (!PlainOnDescriptor<Stream>::value) {
                adoptConnection();
            } else {
                if (kept != nullptr) {
                    resetOnClose(connection.get());
                }
            }
            if constexpr (NeedsHandshake<Stream>::value) {
                waitingFor(ServerHandshake<Stream>::STEP, requestTimeout);
                armDeadline(requestTimeout); // the handshake counts against the request
                ServerHandshake<Stream>::async(
                    stream, [self = this->shared_from_this()](const boost::system::error_code& error) {
                        self->onHandshake(error);
                    });
            } else {
                readRequest();
            }
        });
    }

    /// A kept connection's next request has come and has a slot: its
    /// exchange begins (over TLS with the wait for application data, within
    /// the request timeout). Loop thread.
    void startNextExchange(ExchangeSlot nextSlot) noexcept
    {
        slot = std::move(nextSlot);
        owner.reset(); // the slot keeps the engine now
        connectionTally.exchangeStarts();
        guarded([this] {
            if constexpr (NeedsHandshake<Stream>::value) {
                waitingFor(RECEIVE_STEP, requestTimeout);
                armDeadline(requestTimeout);
                ServerNextRequest<Stream>::async(
                    stream, [self = this->shared_from_this()](const boost::system::error_code& error) {
                        self->onNextRequestSeen(error);
                    });
            } else {
                readRequest();
            }
        });
    }

    /// Ends a kept connection between exchanges, in order: the server has
    /// decided so (its generation ended, say) or its peer has closed.
    void closeBetweenExchanges() noexcept
    {
        if (finished) {
            return;
        }
        finished = true;
        leaveWaitingList();
        boost::system::error_code ignoredError;
        stream.lowest_layer().cancel(ignoredError); // the wait for the next request, if any
        connectionTally.closedBetweenExchanges();
        closeInOrder(stream);
        owner.reset();
    }

private:
    using RequestBuffer = MessageBuffer<Request>;

    // Runs a step; whatever it throws (user code, an allocation, a handover
    // that fails) ends the exchange as its failure.
    template <typename Step> void guarded(Step step) noexcept
    {
        try {
            step();
        } catch (...) {
            finish(std::current_exception());
        }
    }

    void onHandshake(const boost::system::error_code& handshakeError) noexcept
    {
        if (const auto error = outcomeOf(handshakeError)) {
            finish(ranOutOfTime(error) ? timeOut()
                                       : std::make_exception_ptr(ServerHandshake<Stream>::failure(stream, error)));
            return;
        }
        guarded([this] {
            if (kept != nullptr) {
                resetOnClose(stream.lowest_layer().native_handle());
            }
            readRequest();
        });
    }

    // A kept connection's next exchange over TLS: application data has come,
    // or the peer's close_notify, which ends the connection without a report.
    void onNextRequestSeen(const boost::system::error_code& seenError) noexcept
    {
        const auto error = outcomeOf(seenError);
        if (error == boost::asio::error::eof) {
            disarmDeadline();
            closeBetweenExchanges();
            slot.release();
            return;
        }
        if (error) {
            disarmDeadline();
            finish(failureOf(error));
            return;
        }
        guarded([this] {
            readRequest();
        });
    }

    void readRequest()
    {
        requestBuffer.emplace(Request::emptyBuffer());
        readRequestPart(boost::asio::buffer(*requestBuffer));
    }

    // At once when it is there, else waiting: the first wait arms the
    // deadline, which then bounds the rest of the request too.
    void readRequestPart(const boost::asio::mutable_buffer& part)
    {
        std::size_t got = 0;
        if constexpr (PlainOnDescriptor<Stream>::value) {
            // Only the rest of a request may find the descriptor taken over,
            // or any part of a kept connection's after its first exchange.
            if (!IsFramedByHead<Request>::value || connection || kept != nullptr) {
                const auto error = receiveAvailable(directDescriptor(), part.data(), part.size(), got);
                if (error != boost::asio::error::would_block) {
                    onRequestPartRead(error);
                    return;
                }
                if (connection) {
                    adoptConnection();
                }
            }
        }
        waitingFor(RECEIVE_STEP, requestTimeout);
        if (!armed) {
            armDeadline(requestTimeout);
        }
        boost::asio::async_read(
            stream,
            part + got,
            TransferAllAtOnce(),
            [self = this->shared_from_this()](const boost::system::error_code& error, std::size_t) {
                self->onRequestPartRead(error);
            });
    }

    void onRequestPartRead(const boost::system::error_code& readError) noexcept
    {
        if (const auto error = outcomeOf(readError)) {
            disarmDeadline();
            finish(failureOf(error));
            return;
        }
        if constexpr (IsFramedByHead<Request>::value) {
            if (!headRead) {
                headRead = true;
                guarded([this] {
                    const auto rest = makeRoomForRest<Request>(*requestBuffer, maxRequestSize);
                    if (rest.size() != 0) {
                        readRequestPart(rest);
                    } else {
                        onRequestRead();
                    }
                });
                return;
            }
        }
        onRequestRead();
    }

    void onRequestRead() noexcept
    {
        disarmDeadline();
        guarded([this] {
            callbackSteps->run([self = this->shared_from_this()] {
                self->answer();
            });
        });
    }

    // Decoding, the callback and encoding are user code fed by the peer:
    // whatever they throw fails this exchange only. The response is kept
    // until its bytes are written: data() may return a view of them.
    void answer() noexcept
    {
        guarded([this] {
            {
                const Request request(std::move(*requestBuffer));
                if (!identified) {
                    // The same for every exchange of a connection: one handshake.
                    identified.emplace(typename Callbacks::Peer{
                        peer, PeerCertificateOf<Stream>::get(stream), ResumedSessionOf<Stream>::get(stream)});
                }
                if (callbacks->onRequestAnsweredLater) {
                    askForAnswer(request);
                    return;
                }
                response.emplace(callbacks->onRequestReceived(*identified, request));
            }
            responseBytes.emplace(*response);
            writeResponse();
        });
    }

    // The callback is given the exchange's PendingAnswer; what it throws
    // fails the exchange as a returning callback's would.
    void askForAnswer(const Request& request)
    {
        pendingAnswer = std::make_shared<PendingAnswer<Response>>(
            loop, std::weak_ptr<AnswerTarget<Response>>(this->shared_from_this()));
        callbacks->onRequestAnsweredLater(*identified, request, pendingAnswer);
        std::optional<Response> atOnce;
        boost::system::error_code failure;
        if (pendingAnswer->callbackReturned(atOnce, failure)) {
            takeAnswer(std::move(atOnce), failure);
            return;
        }
        armAnswerDeadline(handlerTimeout);
    }

    void answerCame(std::optional<Response> answer, boost::system::error_code failure) noexcept override
    {
        if (finished) {
            return;
        }
        disarmDeadline();
        takeAnswer(std::move(answer), failure);
    }

    void takeAnswer(std::optional<Response> answer, const boost::system::error_code& failure) noexcept
    {
        endPendingAnswer();
        if (!answer) {
            finish(answerFailedFailure(failure));
            return;
        }
        guarded([&] {
            response.emplace(std::move(*answer));
            responseBytes.emplace(*response);
            writeResponse();
        });
    }

    // The wait for the answer holds the exchange; at the handler timeout it
    // fails, unless the answer is on its way to the loop, which is then
    // waited for.
    void armAnswerDeadline(const boost::posix_time::time_duration& timeout)
    {
        const unsigned armedStep = ++step;
        deadline.expires_at(deadlineAfter(SteadyClock::now(), timeout));
        deadline.async_wait(
            [self = this->shared_from_this(), armedStep](const boost::system::error_code& error) {
                if (error || armedStep != self->step) {
                    return;
                }
                self->armed = false;
                if (self->pendingAnswer->expire()) {
                    self->finish(answerTimedOutFailure(self->handlerTimeout));
                    return;
                }
                self->guarded([&self] {
                    self->armAnswerDeadline(boost::posix_time::pos_infin);
                });
            });
        armed = true;
    }

    // Nothing reaches this exchange through its PendingAnswer after this.
    void endPendingAnswer() noexcept
    {
        if (pendingAnswer) {
            pendingAnswer->end();
            pendingAnswer.reset();
        }
    }

    void writeResponse()
    {
        const auto bytes = responseBytes->buffer();
        std::size_t put = 0;
        if constexpr (PlainOnDescriptor<Stream>::value) {
            if (connection || kept != nullptr) {
                const auto error = sendAvailable(directDescriptor(), bytes.data(), bytes.size(), put);
                if (error != boost::asio::error::would_block) {
                    onResponseWritten(error);
                    return;
                }
                if (connection) {
                    adoptConnection();
                }
            }
        }
        waitingFor(SEND_STEP, responseTimeout);
        armDeadline(responseTimeout);
        boost::asio::async_write(
            stream,
            bytes + put,
            TransferAllAtOnce(),
            [self = this->shared_from_this()](const boost::system::error_code& error, std::size_t) {
                self->onResponseWritten(error);
            });
    }

    void onResponseWritten(const boost::system::error_code& writeError) noexcept
    {
        if (kept != nullptr) {
            disarmDeadline();
            const auto error = outcomeOf(writeError);
            if (error) {
                finish(failureOf(error));
            } else {
                betweenExchanges();
            }
            return;
        }
        if constexpr (NeedsHandshake<Stream>::value) {
            if (!writeError && !deadlinePassed) {
                // The stream's last message, within what is left of the
                // response's deadline.
                waitingFor(ServerClosing<Stream>::STEP, responseTimeout);
                guarded([this] {
                    ServerClosing<Stream>::async(
                        stream, [self = this->shared_from_this()](const boost::system::error_code& error) {
                            self->onClosed(error);
                        });
                });
                return;
            }
        }
        onClosed(writeError);
    }

    void onClosed(const boost::system::error_code& closingError) noexcept
    {
        disarmDeadline();
        const auto error = outcomeOf(closingError);
        finish(error ? failureOf(error) : nullptr);
    }

    // A kept connection's response is written: it waits for the next request,
    // unless that was its last (the limit of exchanges, or the server is no
    // longer serving its generation). Either way the slot goes back.
    void betweenExchanges() noexcept
    {
        ++answered;
        if (kept->rules.lastExchange(answered) || !kept->serving(generation())) {
            connectionTally.answeredAndCloses();
            finished = true;
            closeInOrder(stream);
            slot.release();
            return;
        }
        connectionTally.answeredAndWaits();
        requestBuffer.reset();
        headRead = false;
        response.reset();
        responseBytes.reset();
        owner = slot.poolOwner();
        slot.release();
        try {
            if constexpr (PlainOnDescriptor<Stream>::value) {
                if (connection) {
                    adoptConnection(); // the loop watches it from now on
                }
            }
            kept->waitingConnections().add(*this, owner);
        } catch (...) {
            // Memory ran out, or the loop could not take the descriptor:
            // nothing was asked of this connection, so it ends in order.
            closeBetweenExchanges();
            return;
        }
        awaitNextRequest();
    }

    void awaitNextRequest() noexcept
    {
        if (finished) {
            return; // closed meanwhile
        }
        switch (lookForNextRequest(stream)) {
        case NextRequest::came:
            leaveWaitingList();
            kept->nextRequestCame(this->shared_from_this(), owner);
            return;
        case NextRequest::peerClosed:
            closeBetweenExchanges();
            return;
        case NextRequest::notYet:
            break;
        }
        try {
            stream.lowest_layer().async_wait(boost::asio::ip::tcp::socket::wait_read,
                                             [self = this->shared_from_this()](const boost::system::error_code&) {
                                                 self->awaitNextRequest();
                                             });
        } catch (...) {
            closeBetweenExchanges();
        }
    }

    // The server decided to close this connection while it waits.
    void closeWhileWaiting() noexcept override { closeBetweenExchanges(); }

    // Where a transfer may go straight to the descriptor: the accepted one
    // until the stream takes it over; on a kept connection the stream's own,
    // once no wait of the loop is pending on it.
    int directDescriptor() noexcept
    {
        return connection ? connection.get() : stream.lowest_layer().native_handle();
    }

    // From here on the stream owns the descriptor and the loop completes the
    // transfers.
    void adoptConnection()
    {
        boost::system::error_code error;
        stream.lowest_layer().assign(peer.protocol(), connection.get(), error);
        if (error) {
            throw boost::system::system_error(error);
        }
        connection.release();
    }

    // Each wait has its own deadline. A stale expiry, queued before the wait
    // it was armed for completed, finds a newer step number and does nothing.
    void armDeadline(const boost::posix_time::time_duration& timeout)
    {
        const unsigned armedStep = ++step;
        deadline.expires_after(toSteadyDuration(timeout));
        deadline.async_wait(
            [self = this->shared_from_this(), armedStep](const boost::system::error_code& error) {
                if (!error && armedStep == self->step) {
                    self->deadlinePassed = true;
                    self->closeStream();
                }
            });
        armed = true;
    }

    // The wait that a deadline passing would end, for its report.
    void waitingFor(const char* name, const boost::posix_time::time_duration& budget) noexcept
    {
        waitingStep = name;
        waitingBudget = budget;
    }

    void disarmDeadline() noexcept
    {
        if (!armed) {
            return;
        }
        armed = false;
        ++step;
        try {
            deadline.cancel();
        } catch (const boost::system::system_error&) {
            // The expiry then comes, finds a newer step number and does nothing.
        }
    }

    // The operation's own error, or operation_aborted when the deadline closed
    // the stream although the operation had already succeeded.
    boost::system::error_code outcomeOf(const boost::system::error_code& error) const
    {
        if (!error && deadlinePassed) {
            return boost::asio::error::operation_aborted;
        }
        return error;
    }

    // The deadline closed the stream under the waiting step.
    bool ranOutOfTime(const boost::system::error_code& error) const
    {
        return deadlinePassed && error == boost::asio::error::operation_aborted;
    }

    // Its text is made here: memory running out then is the failure instead.
    std::exception_ptr timeOut() const noexcept
    {
        try {
            return std::make_exception_ptr(timedOut(waitingStep, waitingBudget));
        } catch (...) {
            return std::current_exception();
        }
    }

    std::exception_ptr failureOf(const boost::system::error_code& error) const noexcept
    {
        return ranOutOfTime(error) ? timeOut() : std::make_exception_ptr(boost::system::system_error(error));
    }

    // Once, on every way out: the connection closes, the failure is reported,
    // then the slot goes back.
    void finish(const std::exception_ptr& failure) noexcept
    {
        if (finished) {
            return;
        }
        finished = true;
        disarmDeadline();
        endPendingAnswer();
        connection.reset();
        closeStream();
        if (failure) {
            tally.failed();
            connectionTally.failed();
            reportExchangeFailure(failure, callbacks->onNetworkError);
        } else {
            tally.answered();
        }
        slot.release();
    }

    void closeStream() noexcept
    {
        boost::system::error_code ignoredError;
        stream.lowest_layer().close(ignoredError);
    }

    // A kept connection's, while it waits: the engine, which the tallies
    // below count into, so it goes last.
    std::shared_ptr<void> owner;
    ExchangeSlot slot; // first in, last out: everything else is closed when it goes back
    CountedExchange tally;
    CountedConnection connectionTally;
    Host* const kept; // null: one exchange, then the connection closes
    std::size_t answered = 0;
    OwnedDescriptor connection; // until the stream takes it over
    const Endpoint peer;
    Stream stream;
    boost::asio::io_context& loop;
    boost::asio::steady_timer deadline;
    const CallbacksPtr callbacks;
    const std::shared_ptr<SerialSteps> callbackSteps;
    const boost::posix_time::time_duration requestTimeout;
    const boost::posix_time::time_duration responseTimeout;
    const std::size_t maxRequestSize;
    const boost::posix_time::time_duration handlerTimeout;
    std::shared_ptr<PendingAnswer<Response>> pendingAnswer; // while the callback's answer is awaited
    std::optional<RequestBuffer> requestBuffer;
    bool headRead = false; // of a request framed by its head
    std::optional<Response> response;
    std::optional<WireForm<Response>> responseBytes; // into *response when data() refers into it
    std::optional<typename Callbacks::Peer> identified;
    unsigned step = 0;
    const char* waitingStep = "";
    boost::posix_time::time_duration waitingBudget;
    bool armed = false;
    bool deadlinePassed = false;
    bool finished = false;
};

} // namespace detail
} // namespace networking

#endif
