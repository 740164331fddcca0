#ifndef NETWORKING_DETAIL_SERVER_EXCHANGESTEPS_HPP
#define NETWORKING_DETAIL_SERVER_EXCHANGESTEPS_HPP

// The waits of a server's exchange as its reports name them. A stream with a
// handshake names its own two steps (ServerHandshake<Stream>::STEP and
// ServerClosing<Stream>::STEP, "TLS handshake" and "TLS close_notify"); the
// transfers are the same on every stream.

#include <networking/detail/io/StepErrors.hpp>

#include <boost/asio/error.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/system_error.hpp>

namespace networking {
namespace detail {

/// The request coming in, within the request timeout.
constexpr const char* RECEIVE_STEP = "receive";
/// The response going out, within the response timeout.
constexpr const char* SEND_STEP = "send";

/// Runs `step`, a wait of the exchange bounded by `budget`, and passes on
/// what it returns. Running out of time (operation_aborted) is thrown as
/// timedOut(name, budget); anything else passes unchanged.
template <typename Step>
auto namingTimeOut(const char* name, const boost::posix_time::time_duration& budget, Step step)
{
    try {
        return step();
    } catch (const boost::system::system_error& error) {
        if (error.code() == boost::asio::error::operation_aborted) {
            throw timedOut(name, budget);
        }
        throw;
    }
}

} // namespace detail
} // namespace networking

#endif
