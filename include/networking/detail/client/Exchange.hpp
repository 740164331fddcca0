#ifndef NETWORKING_DETAIL_CLIENT_EXCHANGE_HPP
#define NETWORKING_DETAIL_CLIENT_EXCHANGE_HPP

// One exchange of a call over a connection, written once for both blocking
// paths: open the connection (connect, then the handshake its stream needs),
// send the request, receive the response, every step until the deadline the
// call fixed when it started. A connection is what one path does each step
// with (CallerThreadConnection, LoopConnection):
//     void connect(Iterator begin, Iterator end, SteadyClock::time_point deadline)
//     void handshake(SteadyClock::time_point deadline)
//     void send(const Request&, SteadyClock::time_point deadline)
//     Response receive<Response>(SteadyClock::time_point deadline)
//     void finish() noexcept   // the stream's last word after the response
// asyncCall takes the same steps as a composed operation (AsyncCall.hpp).

#include <networking/detail/client/CallBudget.hpp>
#include <networking/detail/client/CallSteps.hpp>

#include <string>

namespace networking {
namespace detail {

/// Connects `connection` to the first endpoint of [begin, end) that accepts
/// and makes its handshake. `host`: the host given to the call, empty for
/// resolved endpoints.
template <typename Connection, typename Iterator>
void openConnection(Connection& connection,
                    const Iterator& begin,
                    const Iterator& end,
                    const CallBudget& budget,
                    const std::string& host)
{
    runStep(
        CallStep::connect,
        budget,
        [&] {
            connection.connect(begin, end, budget.deadline);
        },
        [&] {
            return describeTarget(host, begin, end);
        });
    runStep(CallStep::handshake, budget, [&] {
        connection.handshake(budget.deadline);
    });
}

/// Sends `request` and receives the response over an open connection.
/// Throws std::runtime_error when the deadline has come before the send or
/// the receive could start, as message::send and receive do for a timeout
/// that is not greater than zero.
template <typename Response, typename Connection, typename Request>
Response exchangeOn(Connection& connection, const Request& request, const CallBudget& budget)
{
    runStep(CallStep::send, budget, [&] {
        connection.send(request, budget.deadline);
    });
    auto response = runStep(CallStep::receive, budget, [&] {
        return connection.template receive<Response>(budget.deadline);
    });
    connection.finish();
    return response;
}

} // namespace detail
} // namespace networking

#endif
