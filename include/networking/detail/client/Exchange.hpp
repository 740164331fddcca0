#ifndef NETWORKING_DETAIL_CLIENT_EXCHANGE_HPP
#define NETWORKING_DETAIL_CLIENT_EXCHANGE_HPP

// One exchange of a call over a connection, written once for both blocking
// paths: open the connection (connect, then the handshake its stream needs),
// send the request, receive the response, every step until the deadline the
// call fixed when it started. A connection is what one path does each step
// with (CallerThreadConnection, LoopConnection):
//     void connect(Iterator begin, Iterator end, SteadyClock::time_point deadline)
//     void handshake(SteadyClock::time_point deadline)
//     void write(const ConstBufferSequence&, SteadyClock::time_point deadline)
//     void read(const MutableBufferSequence&, SteadyClock::time_point deadline)
//     void finish() noexcept   // the stream's last word after the response
// A failed step leaves as CallSteps.hpp words it; the response is read as
// Framing.hpp says.
// asyncCall takes the same steps as a composed operation (AsyncCall.hpp).

#include <networking/detail/client/CallBudget.hpp>
#include <networking/detail/client/CallSteps.hpp>
#include <networking/detail/message/Framing.hpp>
#include <networking/detail/message/MessageSteps.hpp>

#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <string>
#include <utility>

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
/// that is not greater than zero, and messageTooLarge() for a response
/// framed by its head of more than `maxResponseSize` bytes. What the
/// message types' own code throws (data(), emptyBuffer(), remainingSize(),
/// the response's constructor) leaves as thrown.
template <typename Response, typename Connection, typename Request>
Response exchangeOn(Connection& connection,
                    const Request& request,
                    const CallBudget& budget,
                    std::size_t maxResponseSize)
{
    requireTimeToSend(budget.deadline);
    const auto& requestBytes = request.data();
    runStep(CallStep::send, budget, [&] {
        connection.write(boost::asio::buffer(requestBytes), budget.deadline);
    });
    requireTimeToReceive(budget.deadline);
    auto responseBytes = readWholeMessage<Response>(maxResponseSize, [&](const boost::asio::mutable_buffer& part) {
        runStep(CallStep::receive, budget, [&] {
            connection.read(part, budget.deadline);
        });
    });
    connection.finish();
    return Response(std::move(responseBytes));
}

} // namespace detail
} // namespace networking

#endif
