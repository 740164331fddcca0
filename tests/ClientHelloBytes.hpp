#ifndef NETWORKING_TESTS_CLIENTHELLOBYTES_HPP
#define NETWORKING_TESTS_CLIENTHELLOBYTES_HPP

// The bytes of a real ClientHello, as a TLS client's first flight: an OpenSSL
// client on memory BIOs is started and what it wrote is taken. A peer that
// trickles these bytes looks to a server like a client on a very slow link,
// not like garbage that fails at once.

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

/// A ClientHello for `serverName` (sent as SNI unless empty), TLS 1.2 and 1.3.
inline std::vector<unsigned char> clientHelloBytes(const std::string& serverName = "localhost")
{
    const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                                    SSL_CTX_free);
    if (!context || SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1) {
        throw std::runtime_error("clientHelloBytes: no client context");
    }
    const std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    if (!ssl || in == nullptr || out == nullptr) {
        BIO_free(in);
        BIO_free(out);
        throw std::runtime_error("clientHelloBytes: no connection");
    }
    SSL_set_bio(ssl.get(), in, out); // owned by the connection from here
    if (!serverName.empty()) {
        SSL_set_tlsext_host_name(ssl.get(), serverName.c_str());
    }
    SSL_set_connect_state(ssl.get());
    // Nothing to read yet: the client writes its hello and waits for the server.
    if (SSL_do_handshake(ssl.get()) != -1 || SSL_get_error(ssl.get(), -1) != SSL_ERROR_WANT_READ) {
        throw std::runtime_error("clientHelloBytes: the client did not wait for the server");
    }
    std::vector<unsigned char> bytes(static_cast<std::size_t>(BIO_pending(out)));
    if (bytes.empty() ||
        BIO_read(out, bytes.data(), static_cast<int>(bytes.size())) != static_cast<int>(bytes.size())) {
        throw std::runtime_error("clientHelloBytes: no hello written");
    }
    return bytes;
}

} // namespace testsupport

#endif
