#ifndef NETWORKING_DETAIL_TLS_TLSERROR_HPP
#define NETWORKING_DETAIL_TLS_TLSERROR_HPP

// The one mapping from a failed OpenSSL operation to the library's error
// codes, computed the way Asio's ssl engine does. The loop's stream and the
// caller-thread engine both take their codes from here, so that the same
// cause gives the same code on both paths, and both make their exception
// through tlsFailure.

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <openssl/types.h>

#include <string>

namespace networking {
namespace detail {

/// What the descriptor under an SSL object reported while one SSL_* call ran.
struct TransportOutcome
{
    bool endOfFile = false; // recv returned 0
    int errorNumber = 0;    // errno of a failed send or recv, other than "try again"
};

/// The code of an SSL_* call (handshake, read, write, shutdown) that did not
/// succeed and does not merely want readiness: `sslError` is SSL_get_error's
/// result for it, `oldestError` ERR_get_error() right after it (the queue
/// cleared before it), `transport` what its descriptor said meanwhile.
///  - the transport's own failure: that errno, system category (as Asio
///    passes on a failed read or write of the socket);
///  - the end of the input: eof after the peer's close_notify, else
///    ssl::error::stream_truncated;
///  - an OpenSSL error: its value in asio::error::get_ssl_category();
///  - SSL_ERROR_SYSCALL with nothing queued: ssl::error::unspecified_system_error;
///  - anything else: ssl::error::unexpected_result.
boost::system::error_code tlsErrorCode(const SSL* ssl, int sslError, unsigned long oldestError,
                                       const TransportOutcome& transport);

/// The exception for `operation` ("TLS handshake", "TLS read", ...) failing
/// with `code` on `ssl`, from either path. When the peer's certificate did not
/// verify, what() also carries OpenSSL's text for why ("certificate has
/// expired", "hostname mismatch", ...).
boost::system::system_error tlsFailure(const SSL* ssl, const boost::system::error_code& code,
                                       const std::string& operation);

/// OpenSSL's text for why the peer's certificate did not verify; empty when it did
/// or none was checked.
std::string verificationFailureText(const SSL* ssl);

} // namespace detail
} // namespace networking

#endif
