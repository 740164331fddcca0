#ifndef NETWORKING_DETAIL_TLS_ESTABLISHEDTLS_HPP
#define NETWORKING_DETAIL_TLS_ESTABLISHEDTLS_HPP

// A TLS connection between two owners: its handshake is done, no operation
// is in progress on it, and it can go on. Both TLS streams of a client (the
// caller's thread's and the loop's) drive the same OpenSSL object over the
// same socket BIO, so either can give one up and either can take it over.

#include <networking/detail/io/OwnedDescriptor.hpp>
#include <networking/detail/tls/OpenSslHandles.hpp>

namespace networking {
namespace detail {

struct EstablishedTls
{
    OwnedDescriptor descriptor; // connected, non-blocking
    SslHandle ssl;              // its BIO on `descriptor`
};

} // namespace detail
} // namespace networking

#endif
