#ifndef NETWORKING_DETAIL_EXCHANGEFAILURE_HPP
#define NETWORKING_DETAIL_EXCHANGEFAILURE_HPP

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <exception>

namespace networking {
namespace detail {

/// Hands the failure of an exchange to `report` once: a system_error (or an
/// object of a class derived from it) as the object that was thrown, kept
/// alive for the call; anything else (a message type refusing bytes, a
/// throwing callback, a failed encoding) as protocol_error carrying its text.
template <typename Report> void reportExchangeFailure(const std::exception_ptr& failure, const Report& report)
{
    const auto protocolError = boost::system::errc::make_error_code(boost::system::errc::protocol_error);
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& error) {
        report(error);
    } catch (const std::exception& error) {
        report(boost::system::system_error(protocolError, error.what()));
    } catch (...) {
        report(boost::system::system_error(protocolError, "exchange failed with a non-standard exception"));
    }
}

} // namespace detail
} // namespace networking

#endif
