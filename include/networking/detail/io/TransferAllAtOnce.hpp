#ifndef NETWORKING_DETAIL_IO_TRANSFERALLATONCE_HPP
#define NETWORKING_DETAIL_IO_TRANSFERALLATONCE_HPP

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <limits>

namespace networking {
namespace detail {

/// The completion condition of every composed read and write on the loop:
/// as boost::asio::transfer_all, without its limit of 64 KiB per step. Each
/// read_some or write_some is offered all that is left, so that a large
/// message moves in as few system calls (over TLS, as few calls into the
/// TLS layer) as the socket takes.
struct TransferAllAtOnce
{
    std::size_t operator()(const boost::system::error_code& error, std::size_t) const noexcept
    {
        return error ? 0 : std::numeric_limits<std::size_t>::max();
    }
};

} // namespace detail
} // namespace networking

#endif
