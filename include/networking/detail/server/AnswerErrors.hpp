#ifndef NETWORKING_DETAIL_SERVER_ANSWERERRORS_HPP
#define NETWORKING_DETAIL_SERVER_ANSWERERRORS_HPP

// How an exchange whose request callback answers later fails for want of
// that answer.

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <exception>

namespace networking {
namespace detail {

/// The wait for the answer, as a report names it.
constexpr const char* ANSWER_STEP = "answer";

/// timed_out, its what() "answer timed out after <budget>": no answer came
/// within the handler timeout.
boost::system::system_error answerTimedOut(const boost::posix_time::time_duration& budget);

/// `code`, its what() "answer failed": the responder failed the exchange
/// (operation_aborted when it went without answering).
boost::system::system_error answerFailed(const boost::system::error_code& code);

/// As above, made without letting memory running out escape: that is then
/// the failure instead.
std::exception_ptr answerTimedOutFailure(const boost::posix_time::time_duration& budget) noexcept;
std::exception_ptr answerFailedFailure(const boost::system::error_code& code) noexcept;

} // namespace detail
} // namespace networking

#endif
