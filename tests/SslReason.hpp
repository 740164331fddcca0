#ifndef NETWORKING_TESTS_SSLREASON_HPP
#define NETWORKING_TESTS_SSLREASON_HPP

// The code a TLS failure carries for one of OpenSSL's SSL reasons, as Asio's
// ssl category packs it, so that a test can name the code it expects.

#include <boost/asio/ssl/error.hpp>
#include <boost/system/error_code.hpp>

#include <openssl/err.h>

namespace testsupport {

inline boost::system::error_code sslReason(int reason)
{
    return boost::system::error_code(static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, reason)),
                                     boost::asio::error::get_ssl_category());
}

} // namespace testsupport

#endif
