#include <networking/detail/client/KeptConnection.hpp>

#include <networking/detail/tls/TlsConnection.hpp>

#include <poll.h>

namespace networking {
namespace detail {

KeptConnection& KeptConnection::operator=(KeptConnection&& other) noexcept
{
    if (this != &other) {
        close();
        peerEndpoint = other.peerEndpoint;
        descriptor = std::move(other.descriptor);
        ssl = std::move(other.ssl);
        since = other.since;
    }
    return *this;
}

bool KeptConnection::peerHasSpoken() const noexcept
{
    if (ssl && holdsUnreadBytes(ssl.get())) {
        return true;
    }
    pollfd entry{descriptor.get(), POLLIN, 0};
    // Readable, hung up or in error: any of them ends the connection; so
    // does a poll() that fails, which leaves the connection unknown.
    return ::poll(&entry, 1, 0) != 0;
}

void KeptConnection::close() noexcept
{
    if (ssl && descriptor) {
        sendCloseNotifyNow(ssl.get());
    }
    ssl.reset();
    descriptor.reset();
}

} // namespace detail
} // namespace networking
