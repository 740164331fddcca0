#ifndef NETWORKING_DETAIL_SERVER_OVERLAPPINGSERVERENGINE_HPP
#define NETWORKING_DETAIL_SERVER_OVERLAPPINGSERVERENGINE_HPP

#include <networking/Networking.hpp>
#include <networking/detail/io/OwnedDescriptor.hpp>
#include <networking/detail/io/StreamTraits.hpp>
#include <networking/detail/server/AcceptPause.hpp>
#include <networking/detail/server/ExchangeFailure.hpp>
#include <networking/detail/server/ExchangeSlot.hpp>
#include <networking/detail/server/ExchangeLimits.hpp>
#include <networking/detail/server/OverlappingExchange.hpp>
#include <networking/detail/server/SerialSteps.hpp>
#include <networking/detail/server/ServerCounters.hpp>
#include <networking/detail/server/ServerEngine.hpp>
#include <networking/detail/server/ServerState.hpp>
#include <networking/detail/server/TakeNextConnection.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace networking {
namespace detail {

/// Up to maxExchanges exchanges at once, each a chain of asynchronous steps
/// (OverlappingExchange). While fewer than that, of any generation, are in
/// progress, the loop thread takes connections off the listen backlog, as
/// many as are there and fit, and then waits for the acceptor to become
/// readable again; one that ends makes room for the next. A shortage pauses
/// accepting (AcceptPause); any other accept error that does not pass, or an
/// accept that cannot be armed, ends accepting until the next
/// advertiseService().
///
/// Each accepted connection takes a slot, which its exchange gives back on
/// every way out (ExchangeSlot); until the exchange has taken them, the
/// descriptor and the slot are owned by the accept.
template <typename Request, typename Response, typename Callbacks, typename Stream>
class OverlappingServerEngine final : public ServerEngine, private SlotPool
{
public:
    OverlappingServerEngine(Networking& net,
                            ServerState<Callbacks>& state,
                            std::size_t maxExchanges,
                            const ExchangeLimits& limits,
                            ServerStreamFactory<Stream> makeStream = {})
        : net(net), state(state), maxExchanges(maxExchanges), limits(limits), makeStream(std::move(makeStream)),
          pause(net.getIoService())
    {}

    // Called from any thread: the loop thread does the accepting, so that it
    // never races a close of the acceptor.
    void startLocked(const std::shared_ptr<void>& owner) override
    {
        acceptFailed = false;
        acceptSoonLocked(owner);
    }

    void stopLocked() noexcept override
    {
        acceptPending = false;
        pause.end();
    }

private:
    using Endpoint = boost::asio::ip::tcp::endpoint;
    using CallbacksPtr = std::shared_ptr<const Callbacks>;
    using Exchange = OverlappingExchange<Request, Response, Callbacks, Stream>;

    struct Accepted
    {
        OwnedDescriptor connection;
        Endpoint peer;
        ExchangeSlot slot;
        CountedExchange tally;
    };

    // At most this many connections are taken off the backlog in one
    // handler, so that a flood of them cannot hold back the loop's other
    // handlers (the deadlines of exchanges in progress among them).
    static constexpr std::size_t ACCEPT_BATCH = 16;

    // Called with the mutex held: accepts in a handler of its own, never in
    // the frame of an exchange that has just ended. A stopped loop never
    // runs again, so nothing is queued on it (exchanges destroyed unrun at
    // its end give their slots back too).
    void acceptSoonLocked(const std::shared_ptr<void>& owner)
    {
        if (net.getIoService().stopped()) {
            return;
        }
        boost::asio::post(net.getIoService(), [owner, this, armedGeneration = state.generation] {
            acceptMore(owner, armedGeneration, {});
        });
        acceptPending = true;
    }

    // Called with the mutex held: after an accept that found the backlog
    // empty, waits until a connection comes.
    void awaitConnectionLocked(const std::shared_ptr<void>& owner)
    {
        state.acceptor.async_wait(
            boost::asio::ip::tcp::acceptor::wait_read,
            [owner, this, armedGeneration = state.generation](const boost::system::error_code& waitError) {
                acceptMore(owner, armedGeneration, waitError);
            });
        acceptPending = true;
    }

    // A closed acceptor: an advertiseService() that could not listen.
    bool mayAcceptLocked() const { return state.running && !acceptFailed && state.acceptor.is_open(); }

    // The one place that accepts. On the loop thread, from the post or wait
    // of `armedGeneration`.
    void acceptMore(const std::shared_ptr<void>& owner,
                    unsigned long armedGeneration,
                    const boost::system::error_code& waitError) noexcept
    {
        std::vector<Accepted> accepted;
        std::exception_ptr acceptFailure;
        std::exception_ptr shortage;
        CallbacksPtr callbacks;
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            if (!state.isCurrentLocked(armedGeneration)) {
                return; // stopped or moved meanwhile
            }
            acceptPending = false;
            if (!mayAcceptLocked()) {
                return;
            }
            callbacks = state.current;
            try {
                acceptBatchLocked(owner, waitError, accepted, shortage);
            } catch (...) {
                acceptFailure = std::current_exception();
                acceptFailed = true;
            }
        }
        for (auto& connection : accepted) {
            startExchange(connection, callbacks);
        }
        for (const auto& failure : {shortage, acceptFailure}) {
            if (failure) {
                reportExchangeFailure(failure, callbacks->onNetworkError);
            }
        }
    }

    // Called with the mutex held. Each connection taken is owned by
    // `accepted`, with its slot, the moment accept4() returns it. The first
    // shortage of an episode is left in `shortage` to be reported.
    void acceptBatchLocked(const std::shared_ptr<void>& owner,
                           const boost::system::error_code& waitError,
                           std::vector<Accepted>& accepted,
                           std::exception_ptr& shortage)
    {
        throwIfWaitFailed(state.counters, waitError);
        const auto makeRetry = [&owner, this] {
            return [owner, this, armedGeneration = state.generation](const boost::system::error_code&) {
                acceptMore(owner, armedGeneration, {});
            };
        };
        accepted.reserve(ACCEPT_BATCH);
        while (inProgress < maxExchanges) {
            if (accepted.size() == ACCEPT_BATCH) {
                acceptSoonLocked(owner);
                return;
            }
            OwnedDescriptor connection;
            Endpoint peer;
            switch (takeNextConnection(
                state.acceptor.native_handle(), state.counters, pause, connection, peer, shortage, makeRetry)) {
            case Taken::connection:
                ++inProgress;
                accepted.push_back(
                    {std::move(connection), peer, ExchangeSlot(owner, this), CountedExchange(state.counters)});
                break;
            case Taken::none:
                awaitConnectionLocked(owner);
                return;
            case Taken::shortage:
                // The pause counts as the pending accept, so that an exchange
                // that ends meanwhile does not cut it short.
                acceptPending = true;
                return;
            case Taken::fatal: // thrown
                return;
            }
        }
    }

    // An exchange that cannot even start (memory) fails as any exchange
    // does; what it had not taken over yet goes with `connection`.
    void startExchange(Accepted& connection, const CallbacksPtr& callbacks) noexcept
    {
        try {
            auto exchange = std::make_shared<Exchange>(net.getIoService(),
                                                       std::move(connection.connection),
                                                       connection.peer,
                                                       std::move(connection.slot),
                                                       std::move(connection.tally),
                                                       callbacks,
                                                       callbackSteps,
                                                       limits,
                                                       makeStream(net.getIoService()));
            exchange->start();
        } catch (...) {
            connection.connection.reset();
            connection.tally.failed();
            connection.slot.release();
            reportExchangeFailure(std::current_exception(), callbacks->onNetworkError);
        }
    }

    // Room for one more: unless an accept is already on its way, one is
    // queued (the server was full, or has just taken a batch).
    void giveBack(const std::shared_ptr<void>& owner) noexcept override
    {
        std::exception_ptr armFailure;
        CallbacksPtr callbacks;
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            --inProgress;
            if (acceptPending || !mayAcceptLocked()) {
                return;
            }
            try {
                acceptSoonLocked(owner);
            } catch (...) {
                armFailure = std::current_exception();
                acceptFailed = true;
                callbacks = state.current;
            }
        }
        if (armFailure) {
            reportExchangeFailure(armFailure, callbacks->onNetworkError);
        }
    }

    Networking& net;
    ServerState<Callbacks>& state;
    const std::size_t maxExchanges;
    const ExchangeLimits limits;
    const ServerStreamFactory<Stream> makeStream;
    // Under the mutex of `state`.
    std::size_t inProgress = 0;
    bool acceptPending = false;
    bool acceptFailed = false;
    AcceptPause pause;
    // Only on the loop thread.
    const std::shared_ptr<SerialSteps> callbackSteps = std::make_shared<SerialSteps>();
};

} // namespace detail
} // namespace networking

#endif
