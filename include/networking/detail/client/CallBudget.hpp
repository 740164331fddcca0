#ifndef NETWORKING_DETAIL_CLIENT_CALLBUDGET_HPP
#define NETWORKING_DETAIL_CLIENT_CALLBUDGET_HPP

#include <networking/detail/io/Clock.hpp>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace networking {
namespace detail {

/// The budget of one call, fixed when the call starts: the deadline that
/// every step of the call runs until, on every path, and the budget as the
/// caller gave it, which a time-out names.
struct CallBudget
{
    boost::posix_time::time_duration given;
    SteadyClock::time_point deadline;
    bool exhausted = false; // zero or less: nothing is worth starting

    static CallBudget startingNow(const boost::posix_time::time_duration& timeout)
    {
        CallBudget budget;
        budget.given = timeout;
        budget.deadline = deadlineAfter(SteadyClock::now(), timeout);
        budget.exhausted = !(boost::posix_time::seconds(0) < timeout);
        return budget;
    }

    bool usedUp() const { return exhausted || SteadyClock::now() >= deadline; }
};

} // namespace detail
} // namespace networking

#endif
