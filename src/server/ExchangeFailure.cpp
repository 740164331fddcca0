/*
 * Turns the exception that ended an exchange into a system_error and hands it to the report
 * callback, rethrowing it to find its type. failure must hold an exception, as rethrowing a null
 * pointer is undefined.
 */
#include <networking/detail/server/ExchangeFailure.hpp>

#include <boost/system/error_code.hpp>

#include <exception>

namespace networking {
namespace detail {

namespace {

void reportAsSystemError(const std::exception_ptr& failure, const FailureReport& report)
{
    const auto protocolError = boost::system::errc::make_error_code(boost::system::errc::protocol_error);
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& error) {
        // This handler must stay first: system_error is also a std::exception, and the next one
        // would replace its code.
        report(error);
    } catch (const std::exception& error) {
        report(boost::system::system_error(protocolError, error.what()));
    } catch (...) {
        report(boost::system::system_error(protocolError, "exchange failed with a non-standard exception"));
    }
}

} // namespace

void reportExchangeFailure(const std::exception_ptr& failure, const FailureReport& report) noexcept
{
    try {
        reportAsSystemError(failure, report);
    } catch (...) {
        // The error callback broke its rule and threw; see the header.
    }
}

} // namespace detail
} // namespace networking
