#ifndef NETWORKING_DETAIL_TLS_SOCKETBIO_HPP
#define NETWORKING_DETAIL_TLS_SOCKETBIO_HPP

// An OpenSSL BIO over a connected non-blocking socket that sends with
// MSG_NOSIGNAL: OpenSSL's own socket BIO writes with write(), which raises
// SIGPIPE when the peer has gone. It never waits; "try again" is the retry
// state OpenSSL expects, and what else the socket said is kept for the error
// mapping (TlsError.hpp), which OpenSSL's error queue does not carry.

#include <networking/detail/tls/TlsError.hpp>

#include <openssl/types.h>

namespace networking {
namespace detail {

/// A new BIO over `fd`, which it does not own (closing it stays the caller's).
BIO* makeSocketBio(int fd);

/// What the descriptor reported since the last reset; for a BIO of makeSocketBio only.
TransportOutcome& socketBioOutcome(BIO* bio);

} // namespace detail
} // namespace networking

#endif
