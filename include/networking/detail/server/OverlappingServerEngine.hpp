#ifndef NETWORKING_DETAIL_SERVER_OVERLAPPINGSERVERENGINE_HPP
#define NETWORKING_DETAIL_SERVER_OVERLAPPINGSERVERENGINE_HPP

#include <networking/Networking.hpp>
#include <networking/detail/io/OwnedDescriptor.hpp>
#include <networking/detail/io/StreamTraits.hpp>
#include <networking/detail/server/AcceptPause.hpp>
#include <networking/detail/server/ExchangeFailure.hpp>
#include <networking/detail/server/ExchangeSlot.hpp>
#include <networking/detail/server/ExchangeLimits.hpp>
#include <networking/detail/server/KeptConnectionRules.hpp>
#include <networking/detail/server/OverlappingExchange.hpp>
#include <networking/detail/server/SerialSteps.hpp>
#include <networking/detail/server/ServerCounters.hpp>
#include <networking/detail/server/ServerEngine.hpp>
#include <networking/detail/server/ServerState.hpp>
#include <networking/detail/server/TakeNextConnection.hpp>
#include <networking/detail/server/WaitingConnections.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <deque>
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
///
/// With kept connections (KeptConnectionRules::keep), a connection that waits
/// between exchanges holds no slot: the slots count exchanges. A connection
/// whose next request has come takes a free slot at once, or waits for one
/// in turn, before the backlog: a slot that goes back goes to the first of
/// them. The waiting connections of a generation that has ended are closed
/// at once, on the loop thread.
template <typename Request, typename Response, typename Callbacks, typename Stream>
class OverlappingServerEngine final : public ServerEngine,
                                      private SlotPool,
                                      private KeptConnectionHost<OverlappingExchange<Request, Response, Callbacks, Stream>>
{
public:
    OverlappingServerEngine(Networking& net,
                            ServerState<Callbacks>& state,
                            std::size_t maxExchanges,
                            const ExchangeLimits& limits,
                            const KeptConnectionRules& rules = {},
                            ServerStreamFactory<Stream> makeStream = {})
        : Host(rules), net(net), state(state), maxExchanges(maxExchanges), limits(limits),
          makeStream(std::move(makeStream)), pause(net.getIoService()),
          waiting(net.getIoService(), rules.idleTimeout, rules.maxIdleConnections)
    {}

    // Called from any thread: the loop thread does the accepting, so that it
    // never races a close of the acceptor.
    void startLocked(const std::shared_ptr<void>& owner) override
    {
        acceptFailed = false;
        self = owner;
        acceptSoonLocked(owner);
    }

    void stopLocked() noexcept override
    {
        acceptPending = false;
        pause.end();
        if (this->rules.keep) {
            closeEndedSoonLocked();
        }
    }

private:
    using Endpoint = boost::asio::ip::tcp::endpoint;
    using CallbacksPtr = std::shared_ptr<const Callbacks>;
    using Exchange = OverlappingExchange<Request, Response, Callbacks, Stream>;
    using Host = KeptConnectionHost<Exchange>;

    struct Accepted
    {
        OwnedDescriptor connection;
        Endpoint peer;
        ExchangeSlot slot;
        CountedExchange tally;          // one exchange per connection
        CountedConnection keptTally;    // or kept connections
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
            startExchange(connection, callbacks, armedGeneration);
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
                if (this->rules.keep) {
                    accepted.push_back({std::move(connection),
                                        peer,
                                        ExchangeSlot(owner, this),
                                        CountedExchange(),
                                        CountedConnection(state.counters)});
                } else {
                    accepted.push_back({std::move(connection),
                                        peer,
                                        ExchangeSlot(owner, this),
                                        CountedExchange(state.counters),
                                        CountedConnection()});
                }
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
    void startExchange(Accepted& connection, const CallbacksPtr& callbacks, unsigned long generation) noexcept
    {
        try {
            auto exchange = std::make_shared<Exchange>(net.getIoService(),
                                                       std::move(connection.connection),
                                                       connection.peer,
                                                       std::move(connection.slot),
                                                       std::move(connection.tally),
                                                       std::move(connection.keptTally),
                                                       this->rules.keep ? static_cast<Host*>(this) : nullptr,
                                                       generation,
                                                       callbacks,
                                                       callbackSteps,
                                                       limits,
                                                       makeStream(net.getIoService()));
            exchange->start();
        } catch (...) {
            connection.connection.reset();
            connection.tally.failed();
            connection.keptTally.failed();
            connection.slot.release();
            reportExchangeFailure(std::current_exception(), callbacks->onNetworkError);
        }
    }

    // Room for one more: a kept connection whose request has come takes it;
    // otherwise, unless an accept is already on its way, one is queued (the
    // server was full, or has just taken a batch).
    void giveBack(const std::shared_ptr<void>& owner) noexcept override
    {
        std::exception_ptr armFailure;
        CallbacksPtr callbacks;
        std::shared_ptr<Exchange> next;
        std::vector<std::shared_ptr<Exchange>> ended;
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            --inProgress;
            if (!ready.empty() && !net.getIoService().stopped()) {
                next = takeReadyLocked(ended);
            }
            if (next) {
                ++inProgress;
            } else if (!acceptPending && mayAcceptLocked()) {
                try {
                    acceptSoonLocked(owner);
                } catch (...) {
                    armFailure = std::current_exception();
                    acceptFailed = true;
                    callbacks = state.current;
                }
            }
        }
        closeAll(ended);
        if (next) {
            startSoon(next, ExchangeSlot(owner, this));
        }
        if (armFailure) {
            reportExchangeFailure(armFailure, callbacks->onNetworkError);
        }
    }

    // Called with the mutex held: the first connection of `ready` that may
    // still take a request; those that may not go to `ended`, to be closed.
    std::shared_ptr<Exchange> takeReadyLocked(std::vector<std::shared_ptr<Exchange>>& ended) noexcept
    {
        while (!ready.empty()) {
            auto connection = std::move(ready.front());
            ready.pop_front();
            if (state.isCurrentLocked(connection->generation())) {
                return connection;
            }
            try {
                ended.push_back(std::move(connection));
            } catch (...) {
                // Memory ran out: it goes unclosed in order, with the last reference.
            }
        }
        return nullptr;
    }

    static void closeAll(std::vector<std::shared_ptr<Exchange>>& connections) noexcept
    {
        for (auto& connection : connections) {
            connection->closeBetweenExchanges();
        }
    }

    // In a handler of its own, as an accepted connection's exchange starts.
    void startSoon(const std::shared_ptr<Exchange>& connection, ExchangeSlot slot) noexcept
    {
        try {
            boost::asio::post(net.getIoService(), [connection, slot = std::move(slot)]() mutable {
                connection->startNextExchange(std::move(slot));
            });
        } catch (...) {
            connection->closeBetweenExchanges();
        }
    }

    WaitingConnections& waitingConnections() noexcept override { return waiting; }

    bool serving(unsigned long generation) noexcept override
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        return state.isCurrentLocked(generation);
    }

    void nextRequestCame(const std::shared_ptr<Exchange>& connection,
                         const std::shared_ptr<void>& owner) noexcept override
    {
        bool startsNow = false;
        bool ends = false;
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            if (!state.isCurrentLocked(connection->generation())) {
                ends = true;
            } else if (inProgress < maxExchanges) {
                ++inProgress;
                startsNow = true;
            } else {
                try {
                    ready.push_back(connection);
                } catch (...) {
                    ends = true; // memory ran out: its request is never taken
                }
            }
        }
        if (ends) {
            connection->closeBetweenExchanges();
        } else if (startsNow) {
            connection->startNextExchange(ExchangeSlot(owner, this));
        }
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

    void closeEnded() noexcept
    {
        std::vector<std::shared_ptr<Exchange>> ended;
        unsigned long current = 0;
        bool running = false;
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            current = state.generation;
            running = state.running;
            for (auto next = ready.begin(); next != ready.end();) {
                if (running && (*next)->generation() == current) {
                    ++next;
                    continue;
                }
                try {
                    ended.push_back(std::move(*next));
                } catch (...) {
                }
                next = ready.erase(next);
            }
        }
        waiting.closeWhere([current, running](unsigned long generation) {
            return !running || generation != current;
        });
        closeAll(ended);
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
    std::weak_ptr<void> self;
    // Kept connections whose next request has come, waiting for a slot; each
    // holds nothing of the engine's.
    std::deque<std::shared_ptr<Exchange>> ready;
    // Only on the loop thread.
    const std::shared_ptr<SerialSteps> callbackSteps = std::make_shared<SerialSteps>();
    WaitingConnections waiting;
};

} // namespace detail
} // namespace networking

#endif
