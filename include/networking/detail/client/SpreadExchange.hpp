#ifndef NETWORKING_DETAIL_CLIENT_SPREADEXCHANGE_HPP
#define NETWORKING_DETAIL_CLIENT_SPREADEXCHANGE_HPP

// A blocking call spread over the addresses of a list (AddressSpread.hpp):
// one attempt per address in the order the list gives the call, each an
// exchange of Exchange.hpp on a connection to that address alone, watched
// (WatchedConnection) so that its failure can be judged (AttemptWatch.hpp).
//
// A call whose connect failed goes on to the next address within its
// budget; any other failure ends the call as it came, since the server may
// have run the request. Every attempt but the last gives up its connect
// after the connect timeout; the last has the rest of the budget, as a call
// without spreading would.

#include <networking/detail/client/AddressSpread.hpp>
#include <networking/detail/client/AttemptWatch.hpp>
#include <networking/detail/client/CallBudget.hpp>
#include <networking/detail/client/KeptConnection.hpp>
#include <networking/detail/io/Clock.hpp>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <utility>

namespace networking {
namespace detail {

/// A connection (Exchange.hpp) that tells `watch` how far it got, gives up
/// its connect at `connectBound` (failing with timed_out, as the kernel's
/// own give-up does) and reads the first byte of a response by itself, so
/// that a failure is known to be before or after it.
template <typename Connection> class WatchedConnection
{
public:
    WatchedConnection(Connection& connection, AttemptWatch& watch, SteadyClock::time_point connectBound)
        : connection(connection), watch(watch), connectBound(connectBound)
    {}

    template <typename Iterator>
    void connect(const Iterator& begin, const Iterator& end, SteadyClock::time_point deadline)
    {
        watch.reached = CallStep::connect;
        watch.connected = false;
        watch.responseStarted = false;
        const auto bound = std::min(deadline, connectBound);
        try {
            connection.connect(begin, end, bound);
        } catch (const boost::system::system_error& failure) {
            if (failure.code() == boost::asio::error::operation_aborted && bound < deadline) {
                watch.connectGivenUp = true;
                throw boost::system::system_error(boost::asio::error::timed_out);
            }
            throw;
        }
        watch.connected = true;
    }

    void handshake(SteadyClock::time_point deadline)
    {
        watch.reached = CallStep::handshake;
        connection.handshake(deadline);
    }

    template <typename ConstBufferSequence>
    void write(const ConstBufferSequence& buffers, SteadyClock::time_point deadline)
    {
        watch.reached = CallStep::send;
        connection.write(buffers, deadline);
    }

    void read(const boost::asio::mutable_buffer& buffer, SteadyClock::time_point deadline)
    {
        watch.reached = CallStep::receive;
        if (watch.responseStarted || buffer.size() == 0) {
            connection.read(buffer, deadline);
            return;
        }
        connection.read(boost::asio::buffer(buffer.data(), 1), deadline);
        watch.responseStarted = true;
        if (buffer.size() > 1) {
            connection.read(buffer + 1, deadline);
        }
    }

    void finish() noexcept { connection.finish(); }

    // On kept connections (KeptExchange.hpp): a connection taken up is one
    // connected.
    void keepAfterResponse() noexcept { connection.keepAfterResponse(); }

    void adopt(KeptConnection kept)
    {
        connection.adopt(std::move(kept));
        watch.connected = true;
        watch.responseStarted = false;
    }

    KeptConnection giveUp() { return connection.giveUp(); }

    bool peerClosedBeforeResponse() const noexcept { return connection.peerClosedBeforeResponse(); }

    void startOver()
    {
        connection.startOver();
        watch.connected = false;
        watch.responseStarted = false;
    }

private:
    Connection& connection;
    AttemptWatch& watch;
    const SteadyClock::time_point connectBound;
};

/// Counts an attempt at `endpoint` in `list` as its verdict says.
inline void recordAttempt(AddressSpread& list,
                          const boost::asio::ip::tcp::endpoint& endpoint,
                          AttemptVerdict verdict,
                          bool failed)
{
    switch (verdict) {
    case AttemptVerdict::reached:
        list.reached(endpoint, failed);
        return;
    case AttemptVerdict::inconclusive:
        list.inconclusive(endpoint);
        return;
    case AttemptVerdict::setAside:
    case AttemptVerdict::connectFailed:
        list.setAside(endpoint, SteadyClock::now());
        return;
    }
}

/// Where an attempt that is not the last gives up its connect.
inline SteadyClock::time_point connectBoundOf(bool last, SteadyClock::duration connectTimeout)
{
    if (last || connectTimeout >= SteadyClock::time_point::max() - SteadyClock::now()) {
        return SteadyClock::time_point::max();
    }
    return SteadyClock::now() + connectTimeout;
}

/// The call over `order` (from list.orderFor(), not empty):
/// `attempt(endpoint, watch, connectBound)` makes one exchange with that
/// address and returns the response.
template <typename Response, typename Attempt>
Response spreadOver(AddressSpread& list,
                    const std::vector<boost::asio::ip::tcp::endpoint>& order,
                    const CallBudget& budget,
                    SteadyClock::duration connectTimeout,
                    Attempt attempt)
{
    for (std::size_t index = 0;; ++index) {
        const auto& endpoint = order[index];
        const bool last = index + 1 == order.size();
        AttemptWatch watch;
        AttemptVerdict verdict = AttemptVerdict::inconclusive;
        try {
            auto response = attempt(endpoint, watch, connectBoundOf(last, connectTimeout));
            recordAttempt(list, endpoint, AttemptVerdict::reached, false);
            return response;
        } catch (const boost::system::system_error& failure) {
            verdict = judge(watch, failure.code());
            recordAttempt(list, endpoint, verdict, true);
            if (verdict != AttemptVerdict::connectFailed || last || budget.usedUp()) {
                throw;
            }
        } catch (...) {
            recordAttempt(list,
                          endpoint,
                          watch.connected ? AttemptVerdict::reached : AttemptVerdict::inconclusive,
                          true);
            throw;
        }
    }
}

} // namespace detail
} // namespace networking

#endif
