#ifndef NETWORKING_DETAIL_SERVER_EXCHANGEFAILURE_HPP
#define NETWORKING_DETAIL_SERVER_EXCHANGEFAILURE_HPP

#include <boost/system/system_error.hpp>

#include <exception>
#include <functional>

namespace networking {
namespace detail {

using FailureReport = std::function<void(const boost::system::system_error&)>;

/// Hands the failure of an exchange to `report` once: a system_error (or an
/// object of a class derived from it) as the object that was thrown, kept
/// alive for the call; anything else (a message type refusing bytes, a
/// throwing callback, a failed encoding, memory running out) as
/// protocol_error carrying its text.
///
/// Whatever `report` throws is dropped: the error callback runs on the loop
/// thread, where an escaping exception would end the loop, and the server
/// goes on serving.
void reportExchangeFailure(const std::exception_ptr& failure, const FailureReport& report) noexcept;

} // namespace detail
} // namespace networking

#endif
