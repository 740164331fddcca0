#ifndef NETWORKING_DETAIL_SERVER_KEPTCONNECTIONRULES_HPP
#define NETWORKING_DETAIL_SERVER_KEPTCONNECTIONRULES_HPP

#include <networking/detail/io/Clock.hpp>

#include <cstddef>

namespace networking {
namespace detail {

/// What a server does with a connection once a response is written: close
/// it (keep false, the default), or keep it for the next request, within
/// these bounds (Server::Options says what each means).
struct KeptConnectionRules
{
    bool keep = false;
    SteadyClock::duration idleTimeout = SteadyClock::duration::zero();
    std::size_t maxExchangesPerConnection = 0; // 0: no limit
    std::size_t maxIdleConnections = 1;

    /// True when a connection that has just answered its `answered`th
    /// request takes no other.
    bool lastExchange(std::size_t answered) const noexcept
    {
        return maxExchangesPerConnection != 0 && answered >= maxExchangesPerConnection;
    }
};

} // namespace detail
} // namespace networking

#endif
