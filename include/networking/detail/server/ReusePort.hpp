/*
 * Supplies the level, name, address and size that Asio's set_option passes to setsockopt, the same
 * for IPv4 and IPv6.
 */
#ifndef NETWORKING_DETAIL_SERVER_REUSEPORT_HPP
#define NETWORKING_DETAIL_SERVER_REUSEPORT_HPP

#include <sys/socket.h>

#include <cstddef>

namespace networking {
namespace detail {

/// SO_REUSEPORT as a settable socket option of Asio's.
class ReusePort
{
public:
    // The kernel reads this option as an int, so true is kept as 1 and false as 0.
    explicit ReusePort(bool enabled) : value(enabled ? 1 : 0) {}

    template <typename Protocol> int level(const Protocol&) const { return SOL_SOCKET; }
    template <typename Protocol> int name(const Protocol&) const { return SO_REUSEPORT; }
    // Points into this object, which must outlive the call.
    template <typename Protocol> const int* data(const Protocol&) const { return &value; }
    template <typename Protocol> std::size_t size(const Protocol&) const { return sizeof value; }

private:
    int value;
};

} // namespace detail
} // namespace networking

#endif
