#ifndef NETWORKING_DETAIL_TLSCONNECTION_HPP
#define NETWORKING_DETAIL_TLSCONNECTION_HPP

// The per-connection part of TLS that both the loop side (the native_handle()
// of a boost::asio::ssl::stream) and the caller-thread engine share: what a
// client checks the server's certificate against, and what the verified
// certificate of a peer says.

#include <networking/Tls.hpp>

#include <openssl/types.h>

#include <optional>
#include <string>

namespace networking {
namespace detail {

/// Makes `ssl`, before its handshake, the client side of a connection to
/// `serverName`: a host name is sent as SNI and must be in the server's
/// certificate; an IP address (v4 or v6, a scope id ignored) is not sent and
/// must be among the certificate's subjectAltName IP entries.
/// std::invalid_argument for an empty name.
void prepareClientSide(SSL* ssl, const std::string& serverName);

/// The peer's certificate once the handshake verified it; none when the peer
/// offered none (a server that does not ask for one) or it did not verify.
std::optional<tls::PeerCertificate> verifiedPeerCertificate(const SSL* ssl);

/// What `certificate` says, verified or not.
tls::PeerCertificate describeCertificate(const X509* certificate);

} // namespace detail
} // namespace networking

#endif
