#ifndef NETWORKING_DETAIL_SERVER_ACCEPTERRORS_HPP
#define NETWORKING_DETAIL_SERVER_ACCEPTERRORS_HPP

#include <networking/detail/io/OwnedDescriptor.hpp>

#include <boost/asio/ip/tcp.hpp>

namespace networking {
namespace detail {

/// What a failed accept means for the server that made it.
enum class AcceptError
{
    /// The connection went away before it was taken (or the call was
    /// interrupted): take the next one at once, report nothing.
    passing,
    /// The process or the system is short of descriptors or memory: the
    /// connection stays in the backlog; try again after a pause.
    shortage,
    /// The listening socket itself is broken: accepting ends.
    fatal,
};

/// The one classification of accept()'s errno values, for every engine.
AcceptError classifyAcceptError(int errorNumber) noexcept;

/// What one try to take a connection off a non-blocking listening socket got.
enum class Taken
{
    connection, ///< `connection` and `peer` hold it
    none,       ///< the backlog is empty: wait until the socket is readable
    shortage,   ///< see AcceptError; `errorNumber` says which
    fatal,      ///< see AcceptError; `errorNumber` says which
};

/// Takes the next connection as a non-blocking descriptor, closed on exec,
/// skipping the connections that failed before they were taken.
Taken takeConnection(int listener,
                     OwnedDescriptor& connection,
                     boost::asio::ip::tcp::endpoint& peer,
                     int& errorNumber) noexcept;

} // namespace detail
} // namespace networking

#endif
