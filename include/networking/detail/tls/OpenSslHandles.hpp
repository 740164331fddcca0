#ifndef NETWORKING_DETAIL_TLS_OPENSSLHANDLES_HPP
#define NETWORKING_DETAIL_TLS_OPENSSLHANDLES_HPP

// Owning handles for the OpenSSL objects the TLS code makes, so that every
// early return and exception frees them.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace networking {
namespace detail {

template <typename T, void (*Free)(T*)> struct OpenSslFree
{
    void operator()(T* object) const { Free(object); }
};

inline void freeBio(BIO* bio)
{
    BIO_free_all(bio);
}
inline void freeGeneralNames(GENERAL_NAMES* names)
{
    GENERAL_NAMES_free(names);
}

using BioHandle = std::unique_ptr<BIO, OpenSslFree<BIO, freeBio>>;
using X509Handle = std::unique_ptr<X509, OpenSslFree<X509, X509_free>>;
using PrivateKeyHandle = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY, EVP_PKEY_free>>;
using SslHandle = std::unique_ptr<SSL, OpenSslFree<SSL, SSL_free>>;
using SslContextHandle = std::unique_ptr<SSL_CTX, OpenSslFree<SSL_CTX, SSL_CTX_free>>;
using GeneralNamesHandle = std::unique_ptr<GENERAL_NAMES, OpenSslFree<GENERAL_NAMES, freeGeneralNames>>;

} // namespace detail
} // namespace networking

#endif
