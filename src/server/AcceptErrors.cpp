/*
 * Takes one connection at a time off a listening socket and sorts the failures of accept by what
 * they mean for the listener. takeConnection retries a passing error at once; an empty queue, a
 * shortage and a fatal error go back to the caller as different results.
 */
#include <networking/detail/server/AcceptErrors.hpp>

#include <networking/detail/io/Transfer.hpp>

#include <sys/socket.h>

#include <cerrno>

namespace networking {
namespace detail {

AcceptError classifyAcceptError(int errorNumber) noexcept
{
    switch (errorNumber) {
    // Linux hands the pending network errors of a connection to accept(),
    // which then fails for that connection only; EPERM comes from a
    // firewall rule.
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
    case EINTR:
        return AcceptError::passing;
    // Descriptors or kernel memory have run out: the listener still works, but an immediate retry
    // would probably fail again.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return AcceptError::shortage;
    default:
        return AcceptError::fatal;
    }
}

Taken takeConnection(int listener,
                     OwnedDescriptor& connection,
                     boost::asio::ip::tcp::endpoint& peer,
                     int& errorNumber) noexcept
{
    for (;;) {
        // Set anew for each try, as accept4 overwrites it.
        socklen_t length = static_cast<socklen_t>(peer.capacity());
        connection = OwnedDescriptor(::accept4(listener, peer.data(), &length, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (connection) {
            peer.resize(length);
            return Taken::connection;
        }
        errorNumber = errno;
        // Tested before the classification, whose default case would call EAGAIN fatal.
        if (wouldBlock(errorNumber)) {
            return Taken::none;
        }
        switch (classifyAcceptError(errorNumber)) {
        case AcceptError::passing:
            // Continues the for loop. errorNumber keeps this value even if the next try succeeds,
            // so it means nothing beside a connection.
            continue;
        case AcceptError::shortage:
            return Taken::shortage;
        case AcceptError::fatal:
            return Taken::fatal;
        }
    }
}

} // namespace detail
} // namespace networking
