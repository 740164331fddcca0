#ifndef NETWORKING_DETAIL_CLIENT_ASYNCCALL_HPP
#define NETWORKING_DETAIL_CLIENT_ASYNCCALL_HPP

// Client::asyncCall as a composed operation: one step function, re-entered by
// each completion, that resolves (when needed), then takes the steps of a
// blocking call's exchange (Exchange.hpp): connects, shakes hands (when the
// stream needs it), sends the request and receives the response, all until
// the deadline the call fixed when it was made. The response is read as
// Framing.hpp says: a response framed by its head in two reads, head and
// rest, under the one deadline.
//
// The rules of an Asio operation follow from its shape:
// - every step runs on the loop thread (the intermediate handlers are bound
//   to the loop), the handler on its own associated executor, reached from
//   the last step by dispatch, never inside asyncCall (the first step only
//   queues the call);
// - the composed operation keeps work on the loop and on the handler's
//   executor until the handler has run there;
// - the call's state lives on the heap, allocated with the handler's
//   allocator (it holds what the I/O points into, which must not move with
//   the operation), and is freed before the handler is invoked;
// - cancellation goes through the operation's cancellation state: terminal
//   and partial are honoured at every stage, total only until the request
//   starts to go out.
//
// On kept connections (KeptExchange.hpp says the rules) the call takes a
// waiting connection in place of the connect and the handshake, gives it
// back after a complete response, and makes the one retry on a new
// connection when a reused one meets the server's orderly close before any
// byte of the response.

#include <networking/detail/client/CallBudget.hpp>
#include <networking/detail/client/CallStartQueue.hpp>
#include <networking/detail/client/ConnectionPool.hpp>
#include <networking/detail/client/KeptStreams.hpp>
#include <networking/detail/client/PoolNaming.hpp>
#include <networking/detail/io/StreamTraits.hpp>
#include <networking/detail/io/TransferAllAtOnce.hpp>
#include <networking/detail/message/Framing.hpp>
#include <networking/detail/message/WireForm.hpp>

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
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

/// What a call on kept connections knows beyond a call without: the pool
/// (which the last Client copy ends, so the call only looks at it), the
/// names of its connections, and where the one in use came from.
struct KeepingCall
{
    std::weak_ptr<ConnectionPool> pool;
    PoolNaming naming;
    std::optional<boost::asio::ip::tcp::endpoint> peer; // of the connection in use, once known
    bool adopted = false;                               // the connection in use came from the pool
    bool retried = false;
};

/// A T allocated with a handler's allocator, owned until reset().
template <typename T, typename Allocator> class AllocatedBox
{
public:
    using Rebound = typename std::allocator_traits<Allocator>::template rebind_alloc<T>;
    using Traits = std::allocator_traits<Rebound>;

    template <typename... Args> static AllocatedBox make(const Allocator& allocator, Args&&... args)
    {
        Rebound rebound(allocator);
        T* object = Traits::allocate(rebound, 1);
        try {
            Traits::construct(rebound, object, std::forward<Args>(args)...);
        } catch (...) {
            Traits::deallocate(rebound, object, 1);
            throw;
        }
        return AllocatedBox(rebound, object);
    }

    AllocatedBox(AllocatedBox&& other) noexcept
        : allocator(other.allocator), object(std::exchange(other.object, nullptr))
    {}
    AllocatedBox& operator=(AllocatedBox&&) = delete;
    ~AllocatedBox() { reset(); }

    T* operator->() const { return object; }
    T& operator*() const { return *object; }

    void reset()
    {
        if (object) {
            Traits::destroy(allocator, object);
            Traits::deallocate(allocator, std::exchange(object, nullptr), 1);
        }
    }

private:
    AllocatedBox(const Rebound& allocator, T* object) : allocator(allocator), object(object) {}

    Rebound allocator;
    T* object;
};

/// An intermediate handler of the call, run on the loop thread whatever the
/// executor of the final handler; it keeps the operation's allocator and
/// cancellation slot.
template <typename Operation> class OnLoop
{
public:
    using executor_type = boost::asio::io_context::executor_type;
    using allocator_type = boost::asio::associated_allocator_t<Operation>;

    OnLoop(Operation&& operation, executor_type loop) : operation(std::move(operation)), loop(loop) {}

    executor_type get_executor() const noexcept { return loop; }
    allocator_type get_allocator() const noexcept { return boost::asio::get_associated_allocator(operation); }

#if BOOST_VERSION >= 107700
    using cancellation_slot_type = boost::asio::associated_cancellation_slot_t<Operation>;
    cancellation_slot_type get_cancellation_slot() const noexcept
    {
        return boost::asio::get_associated_cancellation_slot(operation);
    }
#endif

    template <typename... Args> void operator()(Args&&... args)
    {
        operation(std::forward<Args>(args)...);
    }

private:
    Operation operation;
    executor_type loop;
};

/// What one call keeps on the heap while it runs: the stream and the timer,
/// the caller's request (its bytes may be a view of it, or a reference into
/// it, which is not copied) and the buffer the response is read into.
template <typename ResponseMessage, typename RequestMessage, typename Stream> class CallState
{
public:
    using ResponseBuffer = MessageBuffer<ResponseMessage>;

    CallState(boost::asio::io_context& loop,
              CallTarget target,
              RequestMessage request,
              CallBudget budget,
              std::size_t maxResponseSize,
              const ClientStreamFactory<Stream>& makeStream,
              std::optional<KeepingCall> keeping)
        : target(std::move(target)), request(std::move(request)), requestBytes(this->request),
          budget(budget), maxResponseSize(maxResponseSize), stream(makeStream(loop)), keeping(std::move(keeping)),
          deadline(loop),
          watch(std::make_shared<CallState*>(this))
    {}
    CallState(const CallState&) = delete;
    CallState& operator=(const CallState&) = delete;
    ~CallState() { *watch = nullptr; }

    /// Starts the deadline: when it passes, the step in flight ends with
    /// operation_aborted. Its handler only knows the state through the
    /// watch, which the state clears when it goes.
    void armDeadline()
    {
        deadline.expires_at(budget.deadline);
        deadline.async_wait([watch = watch](const boost::system::error_code& error) {
            if (!error && *watch) {
                (*watch)->expire();
            }
        });
    }

    bool expired() const { return deadlinePassed; }

    CallTarget target;
    const RequestMessage request;
    const WireForm<RequestMessage> requestBytes;
    const CallBudget budget;
    const std::size_t maxResponseSize;
    Stream stream;
    std::optional<boost::asio::ip::tcp::resolver> resolver;
    std::optional<ResponseBuffer> response;
    std::optional<KeepingCall> keeping; // none without kept connections

private:
    void expire()
    {
        deadlinePassed = true;
        boost::system::error_code ignored;
        stream.lowest_layer().close(ignored);
        if (resolver) {
            resolver->cancel();
        }
    }

    boost::asio::steady_timer deadline;
    std::shared_ptr<CallState*> watch;
    bool deadlinePassed = false;
};

#if BOOST_VERSION >= 107700
/// Lets through the cancellation types the call honours at its stage.
struct HonouredCancellation
{
    boost::asio::cancellation_type_t honoured;
    boost::asio::cancellation_type_t operator()(boost::asio::cancellation_type_t type) const noexcept
    {
        return type & honoured;
    }
};

/// A cancellation the call honours ends it, so the step in flight may be
/// left in any state: it is passed on as terminal.
struct EndTheStep
{
    boost::asio::cancellation_type_t operator()(boost::asio::cancellation_type_t type) const noexcept
    {
        return type == boost::asio::cancellation_type::none ? boost::asio::cancellation_type::none
                                                            : boost::asio::cancellation_type::terminal;
    }
};
#endif

/// The step function of one call.
template <typename ResponseMessage, typename RequestMessage, typename Stream, typename Allocator>
class AsyncCallSteps
{
public:
    using State = CallState<ResponseMessage, RequestMessage, Stream>;
    using Tcp = boost::asio::ip::tcp;

    AsyncCallSteps(boost::asio::io_context& loop,
                   AllocatedBox<State, Allocator> state,
                   ResponseMessage failure)
        : loop(&loop), state(std::move(state)), failure(std::move(failure))
    {}

    template <typename Self> void operator()(Self& self) { resume(self, {}); }

    template <typename Self> void operator()(Self& self, const boost::system::error_code& error)
    {
        resume(self, error);
    }

    template <typename Self>
    void operator()(Self& self, const boost::system::error_code& error, std::size_t transferred)
    {
        lastTransferred = transferred;
        resume(self, error);
    }

    template <typename Self>
    void operator()(Self& self, const boost::system::error_code& error, const Tcp::endpoint& connectedTo)
    {
        if (state->keeping && !error) {
            state->keeping->peer = connectedTo;
        }
        resume(self, error);
    }

    template <typename Self>
    void
    operator()(Self& self, const boost::system::error_code& error, const Tcp::resolver::results_type& results)
    {
        if (!error) {
            state->target.endpoints.assign(results.begin(), results.end());
        }
        resume(self, error);
    }

private:
    enum class Stage
    {
        queued,
        starting,
        resolving,
        connecting,
        handshaking,
        sending,
        receiving,
        receivingRest, // of a response framed by its head
        handingOver
    };

    template <typename Self> void resume(Self& self, const boost::system::error_code& error)
    {
        if (stage == Stage::queued) {
            return queue(self);
        }
        if (stage == Stage::handingOver) {
            return handOver(self);
        }
        if (state->expired() || cancelled(self)) {
            return finish(self, boost::asio::error::operation_aborted);
        }
        if (error) {
            if (mayRetry(error)) {
                return retry(self);
            }
            return finish(self, error);
        }
        switch (stage) {
        case Stage::starting:
            return start(self);
        case Stage::resolving:
            return connect(self);
        case Stage::connecting:
            return handshake(self);
        case Stage::handshaking:
            return send(self);
        case Stage::sending:
            return receive(self);
        case Stage::receiving:
            if constexpr (IsFramedByHead<ResponseMessage>::value) {
                return receiveRest(self);
            } else {
                return deliver(self);
            }
        case Stage::receivingRest:
            return deliver(self);
        default:
            return;
        }
    }

    // On the caller's thread, inside asyncCall: the call waits for the loop.
    template <typename Self> void queue(Self& self)
    {
        stage = Stage::starting;
#if BOOST_VERSION >= 107700
        self.reset_cancellation_state(HonouredCancellation{boost::asio::cancellation_type::terminal |
                                                           boost::asio::cancellation_type::partial |
                                                           boost::asio::cancellation_type::total},
                                      EndTheStep{});
#endif
        CallStartQueue::of(*loop).push(std::move(self));
    }

    template <typename Self> void start(Self& self)
    {
        if (state->budget.usedUp()) {
            return finish(self, boost::asio::error::operation_aborted);
        }
        state->armDeadline();
        if (state->target.host.empty()) {
            return connect(self);
        }
        stage = Stage::resolving;
        state->resolver.emplace(*loop);
#if BOOST_VERSION >= 107700
        // A resolver has no per-operation cancellation: it is cancelled whole.
        auto slot = self.get_cancellation_state().slot();
        if (slot.is_connected()) {
            slot.assign([resolver = &*state->resolver](boost::asio::cancellation_type_t) {
                resolver->cancel();
            });
        }
#endif
        State& call = *state; // stays where it is while `self` moves on
        call.resolver->async_resolve(
            call.target.host, call.target.service, Tcp::resolver::address_configured, onLoop(self));
    }

    template <typename Self> void connect(Self& self)
    {
        if (takeWaiting()) {
            return send(self);
        }
        stage = Stage::connecting;
        State& call = *state;
        boost::asio::async_connect(call.stream.lowest_layer(), call.target.endpoints, onLoop(self));
    }

    // Whatever can fail before the handshake starts (the peer gone, a name
    // the TLS library refuses) is done before the handler is made: once
    // made, the handler owns the operation.
    template <typename Self> void handshake(Self& self)
    {
        if constexpr (NeedsHandshake<Stream>::value) {
            stage = Stage::handshaking;
            State& call = *state;
            if (const auto refused = ClientHandshake<Stream>::prepare(call.stream, call.target.host)) {
                return finish(self, refused);
            }
            ClientHandshake<Stream>::async(call.stream, onLoop(self));
        } else {
            send(self);
        }
    }

    template <typename Self> void send(Self& self)
    {
        if (state->keeping && !state->keeping->adopted) {
            if (const auto pool = state->keeping->pool.lock()) {
                pool->countOpened();
            }
        }
        stage = Stage::sending;
#if BOOST_VERSION >= 107700
        // From here on the peer may see the request: a total cancellation
        // could no longer leave nothing behind.
        self.reset_cancellation_state(HonouredCancellation{boost::asio::cancellation_type::terminal |
                                                           boost::asio::cancellation_type::partial},
                                      EndTheStep{});
#endif
        State& call = *state;
        boost::asio::async_write(call.stream, call.requestBytes.buffer(), TransferAllAtOnce(), onLoop(self));
    }

    // The response type's code runs on the loop thread: what it throws
    // costs this call only.
    template <typename Self> void receive(Self& self)
    {
        stage = Stage::receiving;
        try {
            state->response.emplace(ResponseMessage::emptyBuffer());
        } catch (...) {
            return finish(self, protocolError());
        }
        State& call = *state;
        boost::asio::async_read(call.stream, boost::asio::buffer(*call.response), TransferAllAtOnce(), onLoop(self));
    }

    // The head is in: the rest goes after it, unless the head announces more
    // than the call takes (then nothing more is read, nor room made for it).
    template <typename Self> void receiveRest(Self& self)
    {
        stage = Stage::receivingRest;
        State& call = *state;
        std::size_t rest = 0;
        try {
            rest = restAfterHead<ResponseMessage>(*call.response);
        } catch (...) {
            return finish(self, protocolError());
        }
        if (!withinLimit(call.response->size(), rest, call.maxResponseSize)) {
            return finish(self, boost::asio::error::message_size);
        }
        boost::asio::mutable_buffer room;
        try {
            room = growForRest(*call.response, rest);
        } catch (...) {
            return finish(self, boost::system::errc::make_error_code(boost::system::errc::not_enough_memory));
        }
        if (room.size() == 0) {
            return deliver(self);
        }
        boost::asio::async_read(call.stream, room, TransferAllAtOnce(), onLoop(self));
    }

    template <typename Self> void deliver(Self& self)
    {
        if constexpr (NeedsHandshake<Stream>::value) {
            if (!state->keeping) {
                ClientHandshake<Stream>::closeNow(state->stream);
            }
        }
        try {
            answer.emplace(std::move(*state->response));
        } catch (...) {
            answer.reset();
            return finish(self, protocolError());
        }
        giveBack();
        finish(self, boost::system::error_code());
    }

    // A waiting connection to one of the call's endpoints, in their order,
    // in place of a connect and a handshake; never after the retry, which
    // makes a new one. One the stream cannot take up is closed, and a new
    // one made.
    bool takeWaiting()
    {
        auto& keeping = state->keeping;
        if (!keeping || keeping->retried) {
            return false;
        }
        const auto pool = keeping->pool.lock();
        if (!pool) {
            return false;
        }
        for (const auto& endpoint : state->target.endpoints) {
            if (auto kept = pool->take(keeping->naming.keyFor(endpoint))) {
                keeping->peer = kept->peer();
                try {
                    adoptKept(state->stream, std::move(*kept));
                } catch (const boost::system::system_error&) {
                    keeping->peer.reset();
                    return false;
                }
                keeping->adopted = true;
                return true;
            }
        }
        return false;
    }

    // The server's orderly close on a reused connection before any byte of
    // the response: the request never ran.
    bool mayRetry(const boost::system::error_code& error) const
    {
        const auto& keeping = state->keeping;
        return keeping && keeping->adopted && !keeping->retried && stage == Stage::receiving &&
               lastTransferred == 0 && error == boost::asio::error::eof;
    }

    template <typename Self> void retry(Self& self)
    {
        auto& keeping = *state->keeping;
        keeping.retried = true;
        keeping.adopted = false;
        keeping.peer.reset();
        if (const auto pool = keeping.pool.lock()) {
            pool->countRetried();
        }
        try {
            startOverKept(state->stream);
        } catch (const boost::system::system_error& failure) {
            return finish(self, failure.code());
        }
        connect(self);
    }

    // After a complete response the connection waits for the next call; with
    // the Client gone, it closes as a call's without kept connections does.
    void giveBack() noexcept
    {
        if (!state->keeping) {
            return;
        }
        const auto pool = state->keeping->pool.lock();
        if (!pool) {
            if constexpr (NeedsHandshake<Stream>::value) {
                ClientHandshake<Stream>::closeNow(state->stream);
            }
            return;
        }
        try {
            auto kept = giveUpKept(state->stream, state->keeping->peer);
            const auto key = state->keeping->naming.keyFor(kept.peer());
            pool->giveBack(key, std::move(kept));
        } catch (...) { // gone meanwhile: it closes
        }
    }

    // The state goes (closing the stream, ending the deadline, giving back
    // the handler's memory), then the operation moves to the handler's
    // executor, where it runs the handler.
    template <typename Self> void finish(Self& self, const boost::system::error_code& outcome)
    {
        error = outcome;
#if BOOST_VERSION >= 107700
        self.get_cancellation_state().slot().clear();
#endif
        state.reset();
        stage = Stage::handingOver;
        boost::asio::dispatch(std::move(self));
    }

    // Whatever the handler throws ends here: the thread that runs it, the
    // loop's or another, must survive a faulty handler.
    template <typename Self> void handOver(Self& self)
    {
        try {
            if (answer) {
                self.complete(error, std::move(*answer));
            } else {
                self.complete(error, std::move(failure));
            }
        } catch (...) {
        }
    }

    template <typename Self> bool cancelled(Self& self) const
    {
#if BOOST_VERSION >= 107700
        return self.cancelled() != boost::asio::cancellation_type::none;
#else
        (void)self;
        return false;
#endif
    }

    template <typename Self> OnLoop<Self> onLoop(Self& self) const
    {
        return OnLoop<Self>(std::move(self), loop->get_executor());
    }

    static boost::system::error_code protocolError()
    {
        return boost::system::errc::make_error_code(boost::system::errc::protocol_error);
    }

    boost::asio::io_context* loop;
    AllocatedBox<State, Allocator> state;
    Stage stage = Stage::queued;
    boost::system::error_code error;
    ResponseMessage failure; // value-initialised before the call began
    std::optional<ResponseMessage> answer;
    std::size_t lastTransferred = 0; // by the last read or write
};

/// The initiation behind asyncCall, in the form async_initiate expects.
/// `failure` is the response a failed call hands its handler.
template <typename ResponseMessage, typename Stream = PlainLoopStream> struct InitiateAsyncCall
{
    boost::asio::io_context* loop;
    ClientStreamFactory<Stream> makeStream;
    std::size_t maxResponseSize;
    std::shared_ptr<ConnectionPool> pool; // null: no kept connections

    template <typename Handler, typename RequestMessage>
    void operator()(Handler&& handler,
                    CallTarget target,
                    RequestMessage request,
                    CallBudget budget,
                    ResponseMessage failure) const
    {
        using DecayedHandler = std::decay_t<Handler>;
        using Allocator = boost::asio::associated_allocator_t<DecayedHandler>;
        using Steps = AsyncCallSteps<ResponseMessage, RequestMessage, Stream, Allocator>;
        std::optional<KeepingCall> keeping;
        if (pool) {
            keeping.emplace(KeepingCall{pool, namingFor(target.host), std::nullopt});
        }
        auto state = AllocatedBox<typename Steps::State, Allocator>::make(
            boost::asio::get_associated_allocator(handler),
            *loop,
            std::move(target),
            std::move(request),
            budget,
            maxResponseSize,
            makeStream,
            std::move(keeping));
        // Work on the handler's executor too, until the handler has run there.
        const auto handlerExecutor = boost::asio::get_associated_executor(handler, loop->get_executor());
        DecayedHandler decayed(std::forward<Handler>(handler));
        boost::asio::async_compose<DecayedHandler, void(boost::system::error_code, ResponseMessage)>(
            Steps(*loop, std::move(state), std::move(failure)),
            decayed,
            loop->get_executor(),
            handlerExecutor);
    }

private:
    PoolNaming namingFor(const std::string& host) const
    {
        if constexpr (NeedsHandshake<Stream>::value) {
            return PoolNaming::overTls(*makeStream.context, host);
        } else {
            (void)host;
            return PoolNaming::plaintext();
        }
    }
};

} // namespace detail
} // namespace networking

#endif
