#ifndef NETWORKING_TESTS_KEPTCONNECTIONPEER_HPP
#define NETWORKING_TESTS_KEPTCONNECTIONPEER_HPP

// A blocking peer that keeps one connection to a server for many requests,
// in plaintext or over TLS (OpenSSL on the raw socket, with the test
// client's certificate, verifying the server's against the test authority),
// and tells how the server ended the connection: in order (end of file; over
// TLS a close_notify first), with a reset, or not at all.

#include "TestCertificates.hpp"
#include "TestSupport.hpp"

#include <networking/detail/tls/OpenSslHandles.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

/// How a connection ended, as its peer sees it.
enum class Ending
{
    orderly,   // end of file (over TLS: close_notify, then end of file)
    reset,     // ECONNRESET
    truncated, // over TLS: end of file without close_notify
    silence,   // nothing within the limit
    bytes,     // bytes came instead
};

inline const char* nameOf(Ending ending)
{
    switch (ending) {
    case Ending::orderly:
        return "orderly";
    case Ending::reset:
        return "reset";
    case Ending::truncated:
        return "truncated";
    case Ending::silence:
        return "silence";
    case Ending::bytes:
        return "bytes";
    }
    return "?";
}

inline std::ostream& operator<<(std::ostream& out, Ending ending)
{
    return out << nameOf(ending);
}

/// The client side of the test certificates as an OpenSSL context.
inline networking::detail::SslContextHandle keptPeerTlsContext()
{
    using namespace networking::detail;
    const auto& certificates = TestCertificates::get();
    SslContextHandle context(SSL_CTX_new(TLS_client_method()));
    check(context != nullptr, "SSL_CTX_new");
    const auto readPem = [](const std::string& pem) {
        return BioHandle(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    };
    {
        auto bio = readPem(certificates.authorityPem);
        X509Handle authority(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        check(authority != nullptr, "authority");
        check(X509_STORE_add_cert(SSL_CTX_get_cert_store(context.get()), authority.get()) == 1, "add authority");
    }
    {
        auto bio = readPem(certificates.client.certificateChainPem);
        X509Handle leaf(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        check(leaf != nullptr && SSL_CTX_use_certificate(context.get(), leaf.get()) == 1, "client certificate");
    }
    {
        auto bio = readPem(certificates.client.privateKeyPem);
        PrivateKeyHandle key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
        check(key != nullptr && SSL_CTX_use_PrivateKey(context.get(), key.get()) == 1, "client key");
    }
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    return context;
}

class KeptPeer
{
public:
    /// Connects to 127.0.0.1:`port`; over TLS (a handshake made at once)
    /// when `context` is set.
    KeptPeer(std::uint16_t port, SSL_CTX* context) : socket(rawConnect(port))
    {
        if (context == nullptr) {
            return;
        }
        ssl.reset(SSL_new(context));
        check(ssl != nullptr, "SSL_new");
        check(SSL_set1_host(ssl.get(), "localhost") == 1, "SSL_set1_host");
        check(SSL_set_fd(ssl.get(), socket.get()) == 1, "SSL_set_fd");
        limitWaits(std::chrono::seconds(10));
        if (SSL_connect(ssl.get()) != 1) {
            throw std::runtime_error("TLS handshake of the test peer failed");
        }
    }

    int fd() const { return socket.get(); }
    bool tls() const { return ssl != nullptr; }

    /// Sends all of `bytes` (through TLS when the peer uses it).
    void send(const std::vector<unsigned char>& bytes)
    {
        if (!ssl) {
            sendAll(socket.get(), bytes);
            return;
        }
        std::size_t sent = 0;
        check(SSL_write_ex(ssl.get(), bytes.data(), bytes.size(), &sent) == 1 && sent == bytes.size(), "SSL_write");
    }

    /// Sends `bytes` to the socket itself, under any TLS: no record.
    void sendRaw(const std::vector<unsigned char>& bytes) { sendAll(socket.get(), bytes); }

    /// Up to `count` bytes; fewer when the connection ends or `limit` passes.
    std::vector<unsigned char> receive(std::size_t count,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        if (!ssl) {
            return receiveUpTo(socket.get(), count, limit);
        }
        limitWaits(limit);
        std::vector<unsigned char> bytes(count);
        std::size_t got = 0;
        while (got < count) {
            std::size_t n = 0;
            if (SSL_read_ex(ssl.get(), bytes.data() + got, count - got, &n) != 1) {
                break;
            }
            got += n;
        }
        bytes.resize(got);
        return bytes;
    }

    /// What comes next on the connection, within `limit`: its end, or
    /// bytes, or nothing.
    Ending ending(std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        limitWaits(limit);
        if (ssl) {
            unsigned char byte = 0;
            std::size_t n = 0;
            errno = 0;
            if (SSL_read_ex(ssl.get(), &byte, 1, &n) == 1) {
                return Ending::bytes;
            }
            const int failure = SSL_get_error(ssl.get(), 0);
            const int savedErrno = errno;
            const auto reason = ERR_GET_REASON(ERR_peek_error());
            ERR_clear_error();
            if (failure == SSL_ERROR_ZERO_RETURN) {
                // The close_notify: the end of file must follow.
                return rawEnding();
            }
            if (failure == SSL_ERROR_SSL && reason != SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                // A fatal alert: what follows it on the socket tells the end.
                return rawEnding();
            }
            if (savedErrno == ECONNRESET) {
                return Ending::reset;
            }
            if (savedErrno == EAGAIN || savedErrno == EWOULDBLOCK) {
                return Ending::silence;
            }
            return Ending::truncated;
        }
        return rawEnding();
    }

    /// Ends the connection from this side in order (over TLS: close_notify first).
    void close()
    {
        if (ssl) {
            SSL_shutdown(ssl.get());
        }
        socket.reset();
    }

private:
    Ending rawEnding()
    {
        unsigned char byte = 0;
        const auto n = ::recv(socket.get(), &byte, 1, 0);
        if (n > 0) {
            return Ending::bytes;
        }
        if (n == 0) {
            return Ending::orderly;
        }
        if (errno == ECONNRESET) {
            return Ending::reset;
        }
        return Ending::silence;
    }

    void limitWaits(std::chrono::milliseconds limit)
    {
        // A timeout of zero would wait forever: a millisecond at least.
        const auto micros = std::max<long long>(std::chrono::duration_cast<std::chrono::microseconds>(limit).count(), 1000);
        timeval timeout{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
        check(::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0, "SO_RCVTIMEO");
    }

    Fd socket;
    networking::detail::SslHandle ssl;
};

} // namespace testsupport

#endif
