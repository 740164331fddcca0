#ifndef NETWORKING_DETAIL_CLIENT_CALLSTEPS_HPP
#define NETWORKING_DETAIL_CLIENT_CALLSTEPS_HPP

// The steps of a call, the same on every path, and how a blocking call
// words the failure of one. The code stays the one the step failed with;
// what() says which step was waiting when the budget ran out, and where a
// connect that failed by itself went:
//     "receive timed out after 2000 ms: Operation canceled"
//     "connect to 127.0.0.1:9999: Connection refused"

#include <networking/detail/client/CallBudget.hpp>
#include <networking/detail/io/StepErrors.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>

#include <string>

namespace networking {
namespace detail {

enum class CallStep
{
    connect,
    handshake, // only for a stream that needs one
    send,
    receive,
};

inline const char* nameOf(CallStep step)
{
    switch (step) {
    case CallStep::connect:
        return "connect";
    case CallStep::handshake:
        return "TLS handshake";
    case CallStep::send:
        return "send";
    case CallStep::receive:
        return "receive";
    }
    return "call";
}

/// Where a call's connect went, for its failure: the host given to the call
/// (empty for resolved endpoints: the address) and the port. Empty for no
/// endpoint at all. After every endpoint failed, the last one tried is the
/// last of the range.
template <typename Iterator> std::string describeTarget(const std::string& host, Iterator begin, const Iterator& end)
{
    if (begin == end) {
        return {};
    }
    boost::asio::ip::tcp::endpoint last;
    for (; begin != end; ++begin) {
        last = *begin;
    }
    return host.empty() ? describePeer(last) : describePeer(host, last.port());
}

/// Runs `run` (step `step` of a blocking call) and passes on what it
/// returns. A time-out (operation_aborted) leaves as timedOut() words it,
/// with the call's budget; a connect that failed by itself leaves as
/// connectFailed() words it, with describeTarget() (called only then).
/// A stopped loop (would_block), a connect to no endpoint (not_found) and
/// every other failure leave as they came.
template <typename Run, typename DescribeTarget>
auto runStep(CallStep step, const CallBudget& budget, Run run, DescribeTarget target) -> decltype(run())
{
    try {
        return run();
    } catch (const boost::system::system_error& failure) {
        const auto code = failure.code();
        if (code == boost::asio::error::operation_aborted) {
            throw timedOut(nameOf(step), budget.given);
        }
        if (step == CallStep::connect && code != boost::asio::error::would_block &&
            code != boost::asio::error::not_found) {
            const auto peer = target();
            if (!peer.empty()) {
                throw connectFailed(peer, code);
            }
        }
        throw;
    }
}

template <typename Run> auto runStep(CallStep step, const CallBudget& budget, Run run) -> decltype(run())
{
    return runStep(step, budget, run, [] {
        return std::string();
    });
}

} // namespace detail
} // namespace networking

#endif
