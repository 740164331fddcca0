#ifndef NETWORKING_DETAIL_EXCHANGEFAILURE_HPP
#define NETWORKING_DETAIL_EXCHANGEFAILURE_HPP

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <exception>

namespace networking {
namespace detail {

/// What an exchange that failed with `failure` is reported as: a
/// system_error as it is; anything else (a message type refusing bytes, a
/// throwing callback, a failed encoding) as protocol_error carrying its text.
inline boost::system::system_error toExchangeFailure(const std::exception_ptr& failure)
{
    const auto protocolError = boost::system::errc::make_error_code(boost::system::errc::protocol_error);
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& error) {
        return error;
    } catch (const std::exception& error) {
        return boost::system::system_error(protocolError, error.what());
    } catch (...) {
        return boost::system::system_error(protocolError, "exchange failed with a non-standard exception");
    }
}

} // namespace detail
} // namespace networking

#endif
