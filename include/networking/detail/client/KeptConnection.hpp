#ifndef NETWORKING_DETAIL_CLIENT_KEPTCONNECTION_HPP
#define NETWORKING_DETAIL_CLIENT_KEPTCONNECTION_HPP

// A connection that waits between calls, in the one form every call path can
// take up: its descriptor (connected, non-blocking) and, over TLS, its
// established SSL on that descriptor. Nothing of a loop is in it, so it
// outlives the Networking its calls ran on.

#include <networking/detail/io/Clock.hpp>
#include <networking/detail/io/OwnedDescriptor.hpp>
#include <networking/detail/tls/EstablishedTls.hpp>
#include <networking/detail/tls/OpenSslHandles.hpp>

#include <boost/asio/ip/tcp.hpp>

#include <utility>

namespace networking {
namespace detail {

class KeptConnection
{
public:
    using Endpoint = boost::asio::ip::tcp::endpoint;

    /// A plaintext connection to `peer`, waiting since `idleSince`.
    KeptConnection(const Endpoint& peer, OwnedDescriptor descriptor, SteadyClock::time_point idleSince) noexcept
        : peerEndpoint(peer), descriptor(std::move(descriptor)), since(idleSince)
    {}

    /// A TLS connection to `peer`, waiting since `idleSince`.
    KeptConnection(const Endpoint& peer, EstablishedTls connection, SteadyClock::time_point idleSince) noexcept
        : peerEndpoint(peer), descriptor(std::move(connection.descriptor)), ssl(std::move(connection.ssl)),
          since(idleSince)
    {}

    KeptConnection(KeptConnection&&) noexcept = default;
    KeptConnection& operator=(KeptConnection&& other) noexcept;
    KeptConnection(const KeptConnection&) = delete;
    KeptConnection& operator=(const KeptConnection&) = delete;

    /// Closes a connection still held: over TLS with a close_notify first.
    ~KeptConnection() { close(); }

    const Endpoint& peer() const noexcept { return peerEndpoint; }
    SteadyClock::time_point idleSince() const noexcept { return since; }

    /// True when the peer has said something since the last response: it
    /// closed (a FIN, a close_notify, a reset) or sent bytes nobody asked for.
    /// One poll() with no wait.
    bool peerHasSpoken() const noexcept;

    /// The descriptor, for a plaintext stream to go on with.
    OwnedDescriptor takeDescriptor() noexcept { return std::move(descriptor); }

    /// The descriptor and the SSL, for a TLS stream to go on with.
    EstablishedTls takeTls() noexcept { return EstablishedTls{std::move(descriptor), std::move(ssl)}; }

private:
    void close() noexcept;

    Endpoint peerEndpoint;
    OwnedDescriptor descriptor;
    SslHandle ssl; // null in plaintext
    SteadyClock::time_point since;
};

} // namespace detail
} // namespace networking

#endif
