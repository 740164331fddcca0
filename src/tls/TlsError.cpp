#include <networking/detail/io/Transfer.hpp>
#include <networking/detail/tls/TlsError.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace networking {
namespace detail {
namespace {

boost::system::error_code endOfInput(const SSL* ssl)
{
    if ((SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) != 0) {
        return boost::asio::error::eof;
    }
    return boost::asio::ssl::error::stream_truncated;
}

// OpenSSL 3 turns an end of input that its record layer did not expect into
// an error of its own; Asio never lets its engine see the end, it maps it.
bool isUnexpectedEnd(unsigned long error)
{
    return ERR_GET_LIB(error) == ERR_LIB_SSL && ERR_GET_REASON(error) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

} // namespace

boost::system::error_code tlsErrorCode(const SSL* ssl, int sslError, unsigned long oldestError,
                                       const TransportOutcome& transport)
{
    switch (sslError) {
    case SSL_ERROR_SSL:
        // An alert that OpenSSL sends after its failure can fail to go out;
        // the failure is still the one reported, as in Asio.
        if (transport.endOfFile && isUnexpectedEnd(oldestError)) {
            return endOfInput(ssl);
        }
        return boost::system::error_code(static_cast<int>(oldestError), boost::asio::error::get_ssl_category());
    case SSL_ERROR_SYSCALL:
        if (transport.errorNumber != 0) {
            return systemError(transport.errorNumber);
        }
        if (transport.endOfFile) {
            return endOfInput(ssl);
        }
        if (oldestError != 0) {
            return boost::system::error_code(static_cast<int>(oldestError), boost::asio::error::get_ssl_category());
        }
        return boost::asio::ssl::error::unspecified_system_error;
    case SSL_ERROR_ZERO_RETURN:
        return boost::asio::error::eof;
    default:
        return boost::asio::ssl::error::unexpected_result;
    }
}

std::string verificationFailureText(const SSL* ssl)
{
    const long result = SSL_get_verify_result(ssl);
    if (result == X509_V_OK) {
        return {};
    }
    return X509_verify_cert_error_string(result);
}

boost::system::system_error tlsFailure(const SSL* ssl, const boost::system::error_code& code,
                                       const std::string& operation)
{
    if (code.category() == boost::asio::error::get_ssl_category()) {
        const auto why = verificationFailureText(ssl);
        if (!why.empty()) {
            return boost::system::system_error(code, operation + " (" + why + ")");
        }
    }
    return boost::system::system_error(code, operation);
}

} // namespace detail
} // namespace networking
