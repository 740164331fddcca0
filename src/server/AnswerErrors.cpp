/*
 * Builds the errors for an answer that timed out or failed, as exceptions and, in the noexcept
 * variants, as exception pointers. A timeout here carries timed_out, whereas timedOut of the step
 * errors carries operation_aborted.
 */
#include <networking/detail/server/AnswerErrors.hpp>

#include <networking/detail/io/StepErrors.hpp>

#include <boost/asio/error.hpp>

#include <string>

namespace networking {
namespace detail {

boost::system::system_error answerTimedOut(const boost::posix_time::time_duration& budget)
{
    return boost::system::system_error(boost::asio::error::timed_out,
                                       std::string(ANSWER_STEP) + " timed out after " + describeBudget(budget));
}

boost::system::system_error answerFailed(const boost::system::error_code& code)
{
    return boost::system::system_error(code, std::string(ANSWER_STEP) + " failed");
}

std::exception_ptr answerTimedOutFailure(const boost::posix_time::time_duration& budget) noexcept
{
    try {
        return std::make_exception_ptr(answerTimedOut(budget));
    } catch (...) {
        // Building the text can run out of memory; that exception is then returned instead, so the
        // caller still gets a failure.
        return std::current_exception();
    }
}

std::exception_ptr answerFailedFailure(const boost::system::error_code& code) noexcept
{
    try {
        return std::make_exception_ptr(answerFailed(code));
    } catch (...) {
        return std::current_exception();
    }
}

} // namespace detail
} // namespace networking
