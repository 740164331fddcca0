#ifndef NETWORKING_DETAIL_CONCURRENTEXCHANGE_HPP
#define NETWORKING_DETAIL_CONCURRENTEXCHANGE_HPP

#include <networking/detail/Clock.hpp>
#include <networking/detail/ExchangeFailure.hpp>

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
/// The pending handlers own the exchange. When the loop is torn down they are
/// destroyed unrun, and the exchange goes with them without a report.
template <typename Request, typename Response, typename Callbacks>
class ConcurrentExchange
    : public std::enable_shared_from_this<ConcurrentExchange<Request, Response, Callbacks>>
{
public:
    using Socket = boost::asio::ip::tcp::socket;
    using CallbacksPtr = std::shared_ptr<const Callbacks>;
    using Ended = std::function<void()>;

    ConcurrentExchange(Socket socket,
                       CallbacksPtr callbacks,
                       std::shared_ptr<SerialSteps> callbackSteps,
                       const boost::posix_time::time_duration& requestTimeout,
                       const boost::posix_time::time_duration& responseTimeout,
                       Ended onEnded)
        : socket(std::move(socket)), deadline(this->socket.get_executor()), callbacks(std::move(callbacks)),
          callbackSteps(std::move(callbackSteps)), requestTimeout(toSteadyDuration(requestTimeout)),
          responseTimeout(toSteadyDuration(responseTimeout)), onEnded(std::move(onEnded))
    {}

    ConcurrentExchange(const ConcurrentExchange&) = delete;
    ConcurrentExchange& operator=(const ConcurrentExchange&) = delete;

    /// Starts reading the request. Call on the loop thread.
    void start()
    {
        try {
            requestBuffer.emplace(Request::emptyBuffer());
        } catch (...) {
            finish(std::current_exception());
            return;
        }
        armDeadline(requestTimeout);
        boost::asio::async_read(
            socket,
            boost::asio::buffer(*requestBuffer),
            [self = this->shared_from_this()](const boost::system::error_code& error, std::size_t) {
                self->onRequestRead(error);
            });
    }

private:
    using RequestBuffer = std::decay_t<decltype(Request::emptyBuffer())>;
    using ResponseBytes = std::decay_t<decltype(std::declval<const Response&>().data())>;

    // Each step has its own deadline. A stale expiry, queued before the step
    // it was armed for completed, finds a newer step number and does nothing.
    void armDeadline(SteadyClock::duration timeout)
    {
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
            const auto peer = socket.remote_endpoint();
            const Response response = callbacks->onRequestReceived(peer, request);
            responseBytes.emplace(response.data());
        } catch (...) {
            finish(std::current_exception());
            return;
        }
        armDeadline(responseTimeout);
        boost::asio::async_write(
            socket,
            boost::asio::buffer(*responseBytes),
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
        closeSocket();
        if (failure) {
            callbacks->onNetworkError(toExchangeFailure(failure));
        }
        onEnded();
    }

    void closeSocket()
    {
        boost::system::error_code ignoredError;
        socket.close(ignoredError);
    }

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
    bool timedOut = false;
};

} // namespace detail
} // namespace networking

#endif
