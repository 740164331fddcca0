#ifndef NETWORKING_DETAIL_TLS_SERVERSESSIONLIMITS_HPP
#define NETWORKING_DETAIL_TLS_SERVERSESSIONLIMITS_HPP

// When a server stops resuming a session: once the client certificate that
// the session's full handshake verified has expired, or once the session
// lifetime has passed since that full handshake. OpenSSL restarts a TLS 1.3
// session's clock with every ticket it renews, so a client that keeps
// calling would keep its session for ever; the time of the full handshake
// therefore travels in every ticket, renewed ones included.

#include <openssl/ssl.h>

namespace networking {
namespace detail {

/// Installs the limits on the server context `context`, whose session
/// lifetime is its SSL_CTX timeout. A session past them is declined, and the
/// full handshake that follows judges the client's certificate afresh.
void limitServerSessions(SSL_CTX* context);

} // namespace detail
} // namespace networking

#endif
