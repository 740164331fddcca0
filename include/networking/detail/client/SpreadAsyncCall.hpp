#ifndef NETWORKING_DETAIL_CLIENT_SPREADASYNCCALL_HPP
#define NETWORKING_DETAIL_CLIENT_SPREADASYNCCALL_HPP

// asyncCall spread over the addresses of a list (AddressSpread.hpp), as a
// composed operation around the call of AsyncCall.hpp: one attempt per
// address in the order the list gives the call, each a call of its own to
// that one address under the one budget, watched (AttemptWatch.hpp). The
// rules are those of the blocking form (SpreadExchange.hpp): a failed
// connect goes on to the next address within the budget, any other failure
// ends the call; every attempt but the last gives up its connect after the
// connect timeout.
//
// The first call of a name resolves it as a call without spreading does,
// within its budget, and connects over what it found in that order; the
// list it found is the name's from then on.
//
// Each attempt is the whole operation's handler while it runs: it holds the
// work, the allocator and the cancellation slot, and hands back the
// value-initialised response the caller's thread made, for the next
// attempt to fail with.

#include <networking/detail/client/AddressSpread.hpp>
#include <networking/detail/client/AsyncCall.hpp>
#include <networking/detail/client/AttemptWatch.hpp>
#include <networking/detail/client/CallBudget.hpp>
#include <networking/detail/client/ConnectionPool.hpp>
#include <networking/detail/client/SpreadExchange.hpp>
#include <networking/detail/client/SpreadRegistry.hpp>
#include <networking/detail/io/StreamTraits.hpp>

#include <boost/asio/compose.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <boost/version.hpp>

#if BOOST_VERSION >= 107700
#include <boost/asio/cancellation_type.hpp>
#endif

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace networking {
namespace detail {

template <typename ResponseMessage, typename RequestMessage, typename Stream> class SpreadAsyncSteps
{
public:
    SpreadAsyncSteps(boost::asio::io_context& loop,
                     ClientStreamFactory<Stream> makeStream,
                     std::size_t maxResponseSize,
                     std::shared_ptr<ConnectionPool> pool,
                     std::shared_ptr<SpreadRegistry> registry,
                     CallTarget target,
                     RequestMessage request,
                     CallBudget budget,
                     ResponseMessage failure)
        : loop(&loop), makeStream(std::move(makeStream)), maxResponseSize(maxResponseSize),
          pool(std::move(pool)), registry(std::move(registry)), target(std::move(target)),
          request(std::move(request)), budget(budget), failure(std::move(failure))
    {}

    // Inside asyncCall: picks the order, starts the first attempt (which
    // only queues the call).
    template <typename Self> void operator()(Self& self)
    {
#if BOOST_VERSION >= 107700
        // Each attempt filters the cancellation as a call does.
        self.reset_cancellation_state(
            [](boost::asio::cancellation_type_t type) {
                return type;
            },
            [](boost::asio::cancellation_type_t type) {
                return type;
            });
#endif
        if (target.host.empty()) {
            list = registry->listed(target.endpoints);
        } else {
            list = registry->named(target.host, target.service, *loop);
            if (!list) {
                return resolveFirst(self);
            }
        }
        order = list->orderFor(SteadyClock::now());
        if (order.empty()) {
            return resolveFirst(self);
        }
        attempt(self);
    }

    template <typename Self>
    void operator()(Self& self, const boost::system::error_code& error, ResponseMessage response)
    {
        if (!list) {
            if (!watch->resolved.empty()) {
                registry->install(target.host, target.service, watch->resolved);
            }
            return self.complete(error, std::move(response));
        }
        const auto verdict = judge(*watch, error);
        recordAttempt(*list, order[index], verdict, static_cast<bool>(error));
        const bool goOn = verdict == AttemptVerdict::connectFailed && index + 1 < order.size() &&
                          !budget.usedUp() && !cancelled(self);
        if (!goOn) {
            return self.complete(error, std::move(response));
        }
        failure = std::move(response);
        ++index;
        attempt(self);
    }

private:
    template <typename Self> void attempt(Self& self)
    {
        watch = std::make_shared<AttemptWatch>();
        CallTarget one;
        one.host = target.host;
        one.endpoints.push_back(order[index]);
        one.watch = watch;
        one.connectBound = connectBoundOf(index + 1 == order.size(), registry->options().connectTimeout);
        start(self, std::move(one));
    }

    // Nothing of the list is known: the call resolves and connects as one
    // without spreading, and tells what it resolved.
    template <typename Self> void resolveFirst(Self& self)
    {
        list.reset();
        watch = std::make_shared<AttemptWatch>();
        CallTarget whole = target;
        whole.watch = watch;
        start(self, std::move(whole));
    }

    template <typename Self> void start(Self& self, CallTarget one)
    {
        InitiateAsyncCall<ResponseMessage, Stream>{loop, makeStream, maxResponseSize, pool}(
            std::move(self), std::move(one), request, budget, std::move(failure));
    }

    template <typename Self> static bool cancelled(Self& self)
    {
#if BOOST_VERSION >= 107700
        return self.cancelled() != boost::asio::cancellation_type::none;
#else
        (void)self;
        return false;
#endif
    }

    boost::asio::io_context* loop;
    ClientStreamFactory<Stream> makeStream;
    std::size_t maxResponseSize;
    std::shared_ptr<ConnectionPool> pool; // null without kept connections
    std::shared_ptr<SpreadRegistry> registry;
    CallTarget target;
    RequestMessage request;
    CallBudget budget;
    ResponseMessage failure;
    std::shared_ptr<AddressSpread> list; // null while a first call resolves
    std::vector<boost::asio::ip::tcp::endpoint> order;
    std::size_t index = 0;
    std::shared_ptr<AttemptWatch> watch;
};

/// The initiation of a spread asyncCall, in the form async_initiate expects.
template <typename ResponseMessage, typename Stream = PlainLoopStream> struct InitiateSpreadCall
{
    boost::asio::io_context* loop;
    ClientStreamFactory<Stream> makeStream;
    std::size_t maxResponseSize;
    std::shared_ptr<ConnectionPool> pool;
    std::shared_ptr<SpreadRegistry> registry;

    template <typename Handler, typename RequestMessage>
    void operator()(Handler&& handler,
                    CallTarget target,
                    RequestMessage request,
                    CallBudget budget,
                    ResponseMessage failure) const
    {
        using Steps = SpreadAsyncSteps<ResponseMessage, RequestMessage, Stream>;
        using DecayedHandler = std::decay_t<Handler>;
        DecayedHandler decayed(std::forward<Handler>(handler));
        boost::asio::async_compose<DecayedHandler, void(boost::system::error_code, ResponseMessage)>(
            Steps(*loop,
                  makeStream,
                  maxResponseSize,
                  pool,
                  registry,
                  std::move(target),
                  std::move(request),
                  budget,
                  std::move(failure)),
            decayed,
            loop->get_executor());
    }
};

} // namespace detail
} // namespace networking

#endif
