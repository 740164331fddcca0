#ifndef NETWORKING_DETAIL_TLS_TLSCONNECTION_HPP
#define NETWORKING_DETAIL_TLS_TLSCONNECTION_HPP

// The per-connection part of TLS that both the loop's stream (LoopTlsStream)
// and the caller-thread engine (CallerThreadTls) share: how a connection is
// made, what a client checks the server's certificate against, and what the
// verified certificate of a peer says.

#include <networking/Tls.hpp>
#include <networking/detail/tls/OpenSslHandles.hpp>

#include <openssl/types.h>

#include <climits>
#include <cstddef>
#include <optional>
#include <string>

namespace networking {
namespace detail {

/// A new connection of `context`, in the modes both paths write in. Throws
/// boost::system::system_error when OpenSSL cannot make one.
SslHandle newTlsConnection(SSL_CTX* context);

/// How much of `size` bytes one SSL_read or SSL_write may take.
inline int tlsChunk(std::size_t size)
{
    return size < static_cast<std::size_t>(INT_MAX) ? static_cast<int>(size) : INT_MAX;
}

/// Makes `ssl`, before its handshake, the client side of a connection to
/// `serverName`: a host name is sent as SNI and must be in the server's
/// certificate; an IP address (v4 or v6, a scope id ignored) is not sent and
/// must be among the certificate's subjectAltName IP entries.
/// std::invalid_argument for an empty name.
void prepareClientSide(SSL* ssl, const std::string& serverName);

/// Sends close_notify on an established connection if the socket takes it at
/// once; never waits for the peer's, and never fails.
void sendCloseNotifyNow(SSL* ssl) noexcept;

/// True when OpenSSL holds bytes of the peer that nobody has read yet.
bool holdsUnreadBytes(const SSL* ssl) noexcept;

/// The peer's certificate once the handshake verified it; none when the peer
/// offered none (a server that does not ask for one) or it did not verify.
std::optional<tls::PeerCertificate> verifiedPeerCertificate(const SSL* ssl);

/// What `certificate` says, verified or not.
tls::PeerCertificate describeCertificate(const X509* certificate);

} // namespace detail
} // namespace networking

#endif
