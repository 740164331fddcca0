#ifndef NETWORKING_DETAIL_SERVER_EXCHANGELIMITS_HPP
#define NETWORKING_DETAIL_SERVER_EXCHANGELIMITS_HPP

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstddef>

namespace networking {
namespace detail {

/// What bounds each exchange of a server, as its options say: how long the
/// request may take to arrive (with the handshake of a stream that needs
/// one), how long the response may take to go out (with the stream's last
/// message), how large a request framed by its head may be, and how long
/// a request callback that answers later may take to answer.
struct ExchangeLimits
{
    boost::posix_time::time_duration requestTimeout;
    boost::posix_time::time_duration responseTimeout;
    std::size_t maxRequestSize;
    boost::posix_time::time_duration handlerTimeout = boost::posix_time::seconds(30);
};

} // namespace detail
} // namespace networking

#endif
