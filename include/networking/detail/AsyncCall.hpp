#ifndef NETWORKING_DETAIL_ASYNCCALL_HPP
#define NETWORKING_DETAIL_ASYNCCALL_HPP

#include <networking/detail/Clock.hpp>

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>
#include <boost/version.hpp>

#if BOOST_VERSION >= 107700
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#endif

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace networking {
namespace detail {

/// Where an asynchronous call goes: a host and service still to resolve, or
/// the endpoints to try in order when `host` is empty.
struct CallTarget
{
    std::string host;
    std::string service;
    std::vector<boost::asio::ip::tcp::endpoint> endpoints;
};

/// The whole budget of an asynchronous call, fixed when the call is made.
struct CallBudget
{
    SteadyClock::time_point deadline;
    bool exhausted = false; // zero or less: the call ends without connecting

    static CallBudget startingNow(const boost::posix_time::time_duration& timeout)
    {
        CallBudget budget;
        budget.deadline = deadlineAfter(SteadyClock::now(), timeout);
        budget.exhausted = !(boost::posix_time::seconds(0) < timeout);
        return budget;
    }
};

/// The handler bound to its result, keeping the handler's allocator for the
/// executor that runs it. Whatever the handler throws ends here: the loop
/// thread must survive a faulty handler.
template <typename Handler, typename ResponseMessage> struct CallCompletion
{
    Handler handler;
    boost::system::error_code error;
    ResponseMessage response;

    using allocator_type = boost::asio::associated_allocator_t<Handler>;
    allocator_type get_allocator() const noexcept { return boost::asio::get_associated_allocator(handler); }

    void operator()()
    {
        try {
            std::move(handler)(error, std::move(response));
        } catch (...) {
        }
    }
};

/// One asynchronous call: resolve (when needed), connect, write the request,
/// read the response, all bounded by one deadline on the loop's monotonic
/// timer. Every step after start() runs on the loop thread, so the state
/// needs no lock; the first outcome (result, deadline, cancellation) wins and
/// completes the handler exactly once. Steps still outstanding at that point
/// find the call finished and do nothing but release their reference.
template <typename ResponseMessage, typename RequestBytes, typename Handler>
class AsyncCallOperation
    : public std::enable_shared_from_this<AsyncCallOperation<ResponseMessage, RequestBytes, Handler>>
{
public:
    using Loop = boost::asio::io_context;
    using Tcp = boost::asio::ip::tcp;
    using HandlerExecutor = boost::asio::associated_executor_t<Handler, Loop::executor_type>;
    using ResponseBuffer = decltype(ResponseMessage::emptyBuffer());

    AsyncCallOperation(
        Loop& loop, CallTarget target, RequestBytes request, CallBudget budget, Handler&& callerHandler)
        : loop(loop), target(std::move(target)), request(std::move(request)), budget(budget), socket(loop),
          deadline(loop), handler(std::move(callerHandler)),
          work(boost::asio::get_associated_executor(*handler, loop.get_executor()))
    {}

    /// Called by asyncCall on its caller's thread: hooks up cancellation and
    /// hands everything else to the loop, so the handler never runs here.
    void start()
    {
        connectCancellation();
        boost::asio::post(loop, [self = this->shared_from_this()] {
            self->begin();
        });
    }

private:
    using Self = AsyncCallOperation<ResponseMessage, RequestBytes, Handler>;
    using Pointer = std::shared_ptr<Self>;

    void begin()
    {
        if (finished) {
            return; // cancelled before the loop got to it
        }
        if (budget.exhausted) {
            return fail(boost::asio::error::operation_aborted);
        }
        deadline.expires_at(budget.deadline);
        deadline.async_wait([self = this->shared_from_this()](const boost::system::error_code& error) {
            if (!error) {
                self->fail(boost::asio::error::operation_aborted);
            }
        });
        if (target.host.empty()) {
            connect();
        } else {
            resolve();
        }
    }

    void resolve()
    {
        resolver.emplace(loop);
        resolver->async_resolve(
            target.host,
            target.service,
            Tcp::resolver::address_configured,
            [self = this->shared_from_this()](const boost::system::error_code& error,
                                              const Tcp::resolver::results_type& results) {
                if (self->finished) {
                    return;
                }
                if (error) {
                    return self->fail(error);
                }
                self->target.endpoints.assign(results.begin(), results.end());
                self->connect();
            });
    }

    void connect()
    {
        boost::asio::async_connect(
            socket,
            target.endpoints,
            [self = this->shared_from_this()](const boost::system::error_code& error, const Tcp::endpoint&) {
                if (self->finished) {
                    return;
                }
                if (error) {
                    return self->fail(error);
                }
                self->write();
            });
    }

    void write()
    {
        boost::asio::async_write(
            socket,
            boost::asio::buffer(request),
            [self = this->shared_from_this()](const boost::system::error_code& error, std::size_t) {
                if (self->finished) {
                    return;
                }
                if (error) {
                    return self->fail(error);
                }
                self->read();
            });
    }

    void read()
    {
        response = ResponseMessage::emptyBuffer();
        boost::asio::async_read(
            socket,
            boost::asio::buffer(response),
            [self = this->shared_from_this()](const boost::system::error_code& error, std::size_t) {
                if (self->finished) {
                    return;
                }
                if (error) {
                    return self->fail(error);
                }
                self->deliver();
            });
    }

    // A message type that refuses the bytes costs this call only.
    void deliver()
    {
        std::optional<ResponseMessage> message;
        try {
            message.emplace(std::move(response));
        } catch (...) {
        }
        if (!message) {
            return fail(boost::system::errc::make_error_code(boost::system::errc::protocol_error));
        }
        complete(boost::system::error_code(), std::move(*message));
    }

    void fail(const boost::system::error_code& error) { complete(error, ResponseMessage()); }

    void complete(const boost::system::error_code& error, ResponseMessage message)
    {
        if (finished) {
            return;
        }
        finished = true;
        disconnectCancellation();
        boost::system::error_code ignoredError;
        deadline.cancel();
        socket.close(ignoredError);
        if (resolver) {
            resolver->cancel();
        }
        CallCompletion<Handler, ResponseMessage> completion{std::move(*handler), error, std::move(message)};
        handler.reset();
        const auto executor = work->get_executor();
        work.reset();
        boost::asio::dispatch(executor, std::move(completion));
    }

#if BOOST_VERSION >= 107700
    // The slot is filled on the caller's thread, before asyncCall returns,
    // so a signal emitted after that is never missed; the reaction itself is
    // moved to the loop thread. A call that is gone ignores the signal.
    void connectCancellation()
    {
        auto slot = boost::asio::get_associated_cancellation_slot(*handler);
        if (!slot.is_connected()) {
            return;
        }
        std::weak_ptr<Self> weak = this->shared_from_this();
        slot.assign([weak](boost::asio::cancellation_type type) {
            if (type == boost::asio::cancellation_type::none) {
                return;
            }
            if (Pointer self = weak.lock()) {
                boost::asio::post(self->loop, [self] {
                    self->fail(boost::asio::error::operation_aborted);
                });
            }
        });
    }

    void disconnectCancellation()
    {
        auto slot = boost::asio::get_associated_cancellation_slot(*handler);
        if (slot.is_connected()) {
            slot.clear();
        }
    }
#else
    void connectCancellation() {}
    void disconnectCancellation() {}
#endif

    Loop& loop;
    CallTarget target;
    const RequestBytes request;
    ResponseBuffer response;
    const CallBudget budget;
    Tcp::socket socket;
    boost::asio::steady_timer deadline;
    std::optional<Tcp::resolver> resolver;
    std::optional<Handler> handler;
    // Keeps the handler's executor busy until the handler has been handed to it.
    std::optional<boost::asio::executor_work_guard<HandlerExecutor>> work;
    bool finished = false;
};

/// The initiation behind asyncCall, in the form async_initiate expects.
template <typename ResponseMessage> struct InitiateAsyncCall
{
    boost::asio::io_context* loop;

    template <typename Handler, typename RequestBytes>
    void operator()(Handler&& handler, CallTarget target, RequestBytes request, CallBudget budget) const
    {
        using DecayedHandler = std::decay_t<Handler>;
        using Operation = AsyncCallOperation<ResponseMessage, RequestBytes, DecayedHandler>;
        using Allocator = typename std::allocator_traits<
            boost::asio::associated_allocator_t<DecayedHandler>>::template rebind_alloc<Operation>;
        const Allocator allocator(boost::asio::get_associated_allocator(handler));
        auto operation = std::allocate_shared<Operation>(allocator,
                                                         *loop,
                                                         std::move(target),
                                                         std::move(request),
                                                         budget,
                                                         DecayedHandler(std::move(handler)));
        operation->start();
    }
};

} // namespace detail
} // namespace networking

#endif
