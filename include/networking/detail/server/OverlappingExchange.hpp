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
#include <networking/detail/server/ExchangeFailure.hpp>
#include <networking/detail/server/ExchangeLimits.hpp>
#include <networking/detail/server/ExchangeSlot.hpp>
#include <networking/detail/server/ExchangeSteps.hpp>
#include <networking/detail/server/SerialSteps.hpp>
#include <networking/detail/server/ServerCounters.hpp>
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
template <typename Request, typename Response, typename Callbacks, typename Stream>
class OverlappingExchange
    : public std::enable_shared_from_this<OverlappingExchange<Request, Response, Callbacks, Stream>>
{
public:
    using Endpoint = boost::asio::ip::tcp::endpoint;
    using CallbacksPtr = std::shared_ptr<const Callbacks>;

    /// Takes over `connection`, a non-blocking accepted descriptor, the slot
    /// it was accepted into and its tally.
    template <typename... StreamArguments>
    OverlappingExchange(boost::asio::io_context& ioService,
                        OwnedDescriptor connection,
                        const Endpoint& peer,
                        ExchangeSlot slot,
                        CountedExchange tally,
                        CallbacksPtr callbacks,
                        std::shared_ptr<SerialSteps> callbackSteps,
                        const ExchangeLimits& limits,
                        StreamArguments&&... streamArguments)
        : slot(std::move(slot)), tally(std::move(tally)), connection(std::move(connection)), peer(peer),
          stream(std::forward<StreamArguments>(streamArguments)...), deadline(ioService),
          callbacks(std::move(callbacks)), callbackSteps(std::move(callbackSteps)),
          requestTimeout(limits.requestTimeout), responseTimeout(limits.responseTimeout),
          maxRequestSize(limits.maxRequestSize)
    {}

    OverlappingExchange(const OverlappingExchange&) = delete;
    OverlappingExchange& operator=(const OverlappingExchange&) = delete;

    /// Starts the exchange. Call on the loop thread.
    void start() noexcept
    {
        guarded([this] {
            if constexpr (!PlainOnDescriptor<Stream>::value) {
                adoptConnection();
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
            // Only the rest of a request may find the descriptor taken over.
            if (!IsFramedByHead<Request>::value || connection) {
                const auto error = receiveAvailable(connection.get(), part.data(), part.size(), got);
                if (error != boost::asio::error::would_block) {
                    onRequestPartRead(error);
                    return;
                }
                adoptConnection();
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
                const typename Callbacks::Peer identified{
                    peer, PeerCertificateOf<Stream>::get(stream), ResumedSessionOf<Stream>::get(stream)};
                response.emplace(callbacks->onRequestReceived(identified, request));
            }
            responseBytes.emplace(*response);
            writeResponse();
        });
    }

    void writeResponse()
    {
        const auto bytes = responseBytes->buffer();
        std::size_t put = 0;
        if constexpr (PlainOnDescriptor<Stream>::value) {
            if (connection) {
                const auto error = sendAvailable(connection.get(), bytes.data(), bytes.size(), put);
                if (error != boost::asio::error::would_block) {
                    onResponseWritten(error);
                    return;
                }
                adoptConnection();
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
        connection.reset();
        closeStream();
        if (failure) {
            tally.failed();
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

    ExchangeSlot slot; // first in, last out: everything else is closed when it goes back
    CountedExchange tally;
    OwnedDescriptor connection; // until the stream takes it over
    const Endpoint peer;
    Stream stream;
    boost::asio::steady_timer deadline;
    const CallbacksPtr callbacks;
    const std::shared_ptr<SerialSteps> callbackSteps;
    const boost::posix_time::time_duration requestTimeout;
    const boost::posix_time::time_duration responseTimeout;
    const std::size_t maxRequestSize;
    std::optional<RequestBuffer> requestBuffer;
    bool headRead = false; // of a request framed by its head
    std::optional<Response> response;
    std::optional<WireForm<Response>> responseBytes; // into *response when data() refers into it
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
