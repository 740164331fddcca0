#ifndef NETWORKING_DETAIL_CLIENT_ATTEMPTWATCH_HPP
#define NETWORKING_DETAIL_CLIENT_ATTEMPTWATCH_HPP

// How far one attempt of a spread call at one address got, and what its
// failure says of the address. Both call paths fill it in as the steps go.

#include <networking/detail/client/CallSteps.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <vector>

namespace networking {
namespace detail {

struct AttemptWatch
{
    CallStep reached = CallStep::connect;
    bool connected = false;       // or a kept connection taken up
    bool connectGivenUp = false;  // past the connect timeout, within the budget
    bool responseStarted = false; // a byte of the response has come
    // What the name resolved to, for an asynchronous call that resolved it.
    std::vector<boost::asio::ip::tcp::endpoint> resolved;
};

enum class AttemptVerdict
{
    reached,       // the server answered, or failed only after it started to
    inconclusive,  // nothing learnt of the server (the budget or the loop ended the connect)
    setAside,      // the connection failed before any byte of a response
    connectFailed, // set aside, and the call may go on to the next address
};

/// The verdict on an attempt that ended with `error` (success: reached).
/// A time-out after the connect (a server slow to answer) and a failure
/// once the response had started say the server was there.
inline AttemptVerdict judge(const AttemptWatch& watch, const boost::system::error_code& error)
{
    if (!error) {
        return AttemptVerdict::reached;
    }
    if (!watch.connected) {
        if (watch.connectGivenUp) {
            return AttemptVerdict::connectFailed;
        }
        if (error == boost::asio::error::operation_aborted || error == boost::asio::error::would_block) {
            return AttemptVerdict::inconclusive;
        }
        return AttemptVerdict::connectFailed;
    }
    if (watch.responseStarted || error == boost::asio::error::operation_aborted ||
        error == boost::asio::error::would_block) {
        return AttemptVerdict::reached;
    }
    return AttemptVerdict::setAside;
}

} // namespace detail
} // namespace networking

#endif
