#ifndef NETWORKING_DETAIL_CONCURRENTEXCHANGE_HPP
#define NETWORKING_DETAIL_CONCURRENTEXCHANGE_HPP

#include <networking/detail/Clock.hpp>
#include <networking/detail/ExchangeFailure.hpp>
#include <networking/detail/Transfer.hpp>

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

#include <unistd.h>

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace networking {
namespace detail {

/// Runs the request callbacks of one server one after another, on its loop
/// thread. A callback that turns the loop itself (a blocking call on the same
/// Networking) lets other handlers run inside it; a step that arrives then
/// waits here until the running one has returned. Loop thread only.
class SerialSteps
{
public:
    using Step = std::function<void()>;

    /// Runs `step` now, or after the step in progress when called inside
    /// one. Steps must not throw.
    void run(Step step)
    {
        if (busy) {
            waiting.push_back(std::move(step));
            return;
        }
        runNow(step);
        while (!waiting.empty()) {
            auto next = std::move(waiting.front());
            waiting.pop_front();
            runNow(next);
        }
    }

private:
    void runNow(const Step& step)
    {
        // Cleared even when a step breaks the rule and throws, so that the
        // steps after it are not held for ever.
        struct Busy
        {
            bool& flag;
            ~Busy() { flag = false; }
        } busyWhile{busy};
        busy = true;
        step();
    }

    bool busy = false;
    std::deque<Step> waiting;
};

/// One connection of a server that overlaps its exchanges: read one request
/// within the request timeout, call the request callback, write the response
/// within the response timeout, close. Every step is a handler on the loop
/// thread; nothing waits. A failure goes to the error callback once, and
/// `onEnded` runs once after the exchange is over, failed or not.
///
/// The connection starts as a plain non-blocking descriptor: a request that
/// has already arrived and a response that fits into the socket's buffer take
/// one system call each, with no deadline and no registration with the loop.
/// Only a transfer that has to wait hands the descriptor to an asio socket.
///
/// The pending handlers own the exchange. When the loop is torn down they are
/// destroyed unrun, and the exchange goes with them without a report.
template <typename Request, typename Response, typename Callbacks>
class ConcurrentExchange
    : public std::enable_shared_from_this<ConcurrentExchange<Request, Response, Callbacks>>
{
public:
    using Socket = boost::asio::ip::tcp::socket;
    using Endpoint = boost::asio::ip::tcp::endpoint;
    using CallbacksPtr = std::shared_ptr<const Callbacks>;
    using Ended = std::function<void()>;

    /// Takes over `connection`, a non-blocking accepted descriptor.
    ConcurrentExchange(boost::asio::io_context& ioService,
                       int connection,
                       const Endpoint& peer,
                       CallbacksPtr callbacks,
                       std::shared_ptr<SerialSteps> callbackSteps,
                       const boost::posix_time::time_duration& requestTimeout,
                       const boost::posix_time::time_duration& responseTimeout,
                       Ended onEnded)
        : connection(connection), peer(peer), socket(ioService), deadline(ioService),
          callbacks(std::move(callbacks)), callbackSteps(std::move(callbackSteps)),
          requestTimeout(toSteadyDuration(requestTimeout)),
          responseTimeout(toSteadyDuration(responseTimeout)), onEnded(std::move(onEnded))
    {}

    ConcurrentExchange(const ConcurrentExchange&) = delete;
    ConcurrentExchange& operator=(const ConcurrentExchange&) = delete;

    ~ConcurrentExchange() { closeConnection(); }

    /// Starts reading the request. Call on the loop thread.
    void start()
    {
        try {
            requestBuffer.emplace(Request::emptyBuffer());
        } catch (...) {
            finish(std::current_exception());
            return;
        }
        const auto request = boost::asio::buffer(*requestBuffer);
        std::size_t got = 0;
        const auto error = receiveAvailable(connection, request.data(), request.size(), got);
        if (error != boost::asio::error::would_block) {
            onRequestRead(error);
            return;
        }
        if (const auto handOverError = useSocket()) {
            onRequestRead(handOverError);
            return;
        }
        armDeadline(requestTimeout);
        boost::asio::async_read(
            socket,
            request + got,
            [self = this->shared_from_this()](const boost::system::error_code& error, std::size_t) {
                self->onRequestRead(error);
            });
    }

private:
    using RequestBuffer = std::decay_t<decltype(Request::emptyBuffer())>;
    using ResponseBytes = std::decay_t<decltype(std::declval<const Response&>().data())>;

    // The rest of a transfer waits for the loop: from here on the asio
    // socket owns the descriptor.
    boost::system::error_code useSocket()
    {
        boost::system::error_code error;
        socket.assign(peer.protocol(), connection, error);
        if (!error) {
            connection = -1;
        }
        return error;
    }

    // Each step has its own deadline. A stale expiry, queued before the step
    // it was armed for completed, finds a newer step number and does nothing.
    void armDeadline(SteadyClock::duration timeout)
    {
        armed = true;
        const unsigned armedStep = ++step;
        deadline.expires_after(timeout);
        deadline.async_wait(
            [self = this->shared_from_this(), armedStep](const boost::system::error_code& error) {
                if (!error && armedStep == self->step) {
                    self->timedOut = true;
                    self->closeSocket();
                }
            });
    }

    void disarmDeadline()
    {
        if (!armed) {
            return;
        }
        armed = false;
        ++step;
        deadline.cancel();
    }

    // The operation's own error, or operation_aborted when the deadline closed
    // the socket although the operation had already succeeded.
    boost::system::error_code outcomeOf(const boost::system::error_code& error) const
    {
        if (!error && timedOut) {
            return boost::asio::error::operation_aborted;
        }
        return error;
    }

    void onRequestRead(const boost::system::error_code& readError)
    {
        disarmDeadline();
        const auto error = outcomeOf(readError);
        if (error) {
            finish(std::make_exception_ptr(boost::system::system_error(error)));
            return;
        }
        callbackSteps->run([self = this->shared_from_this()] {
            self->answer();
        });
    }

    // Decoding, the callback and encoding are user code fed by the peer:
    // whatever they throw fails this exchange only.
    void answer()
    {
        try {
            const Request request(std::move(*requestBuffer));
            const Response response = callbacks->onRequestReceived(peer, request);
            responseBytes.emplace(response.data());
        } catch (...) {
            finish(std::current_exception());
            return;
        }
        const auto bytes = boost::asio::buffer(*responseBytes);
        std::size_t put = 0;
        boost::system::error_code error = boost::asio::error::would_block;
        if (connection >= 0) {
            error = sendAvailable(connection, bytes.data(), bytes.size(), put);
            if (error == boost::asio::error::would_block) {
                if (const auto handOverError = useSocket()) {
                    error = handOverError;
                }
            }
        }
        if (error != boost::asio::error::would_block) {
            onResponseWritten(error);
            return;
        }
        armDeadline(responseTimeout);
        boost::asio::async_write(
            socket,
            bytes + put,
            [self = this->shared_from_this()](const boost::system::error_code& error, std::size_t) {
                self->onResponseWritten(error);
            });
    }

    void onResponseWritten(const boost::system::error_code& writeError)
    {
        disarmDeadline();
        const auto error = outcomeOf(writeError);
        finish(error ? std::make_exception_ptr(boost::system::system_error(error)) : nullptr);
    }

    void finish(const std::exception_ptr& failure)
    {
        closeConnection();
        closeSocket();
        if (failure) {
            reportExchangeFailure(failure, callbacks->onNetworkError);
        }
        onEnded();
    }

    void closeConnection()
    {
        if (connection >= 0) {
            ::close(connection);
            connection = -1;
        }
    }

    void closeSocket()
    {
        boost::system::error_code ignoredError;
        socket.close(ignoredError);
    }

    int connection; // the descriptor until the socket owns it, then -1
    const Endpoint peer;
    Socket socket;
    boost::asio::steady_timer deadline;
    const CallbacksPtr callbacks;
    const std::shared_ptr<SerialSteps> callbackSteps;
    const SteadyClock::duration requestTimeout;
    const SteadyClock::duration responseTimeout;
    const Ended onEnded;
    std::optional<RequestBuffer> requestBuffer;
    std::optional<ResponseBytes> responseBytes;
    unsigned step = 0;
    bool armed = false;
    bool timedOut = false;
};

} // namespace detail
} // namespace networking

#endif
