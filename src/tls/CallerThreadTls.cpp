/*
 * Runs TLS over a socket with calls that last until they are done. Handshake, read, write and
 * shutdown all go through drive, which repeats the OpenSSL call and uses waitReady in between
 * whenever the socket is not ready. Once drive has thrown, failed stays set and further
 * handshakes, reads and writes throw at once. client and server set up a new connection, while
 * adopt and release move an existing one in and out.
 */
#include <networking/detail/io/Transfer.hpp>
#include <networking/detail/tls/CallerThreadTls.hpp>
#include <networking/detail/tls/ClientSessionCache.hpp>
#include <networking/detail/tls/SocketBio.hpp>
#include <networking/detail/tls/TlsConnection.hpp>
#include <networking/detail/tls/TlsContexts.hpp>
#include <networking/detail/tls/TlsError.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <poll.h>

#include <utility>

namespace networking {
namespace detail {
namespace {

/// The port `fd` is connected to; none when it is not.
std::optional<unsigned short> connectedPort(int fd)
{
    boost::asio::ip::tcp::endpoint peer;
    if (connectedPeer(fd, peer)) {
        return std::nullopt;
    }
    return peer.port();
}

} // namespace

CallerThreadTls::CallerThreadTls(SSL_CTX* context, int fd, WaitReady waitReady)
    : ssl(newTlsConnection(context)), bio(makeSocketBio(fd)), fd(fd), waitReady(std::move(waitReady))
{
    // The one BIO serves both directions and now belongs to ssl; the member bio only points to it
    // and must not be freed.
    SSL_set_bio(ssl.get(), bio, bio);
}

// The BIO comes from the connection itself, so ssl must be initialized before bio, and it must be
// a BIO that socketBioOutcome can read.
CallerThreadTls::CallerThreadTls(SslHandle established, int fd, WaitReady waitReady)
    : ssl(std::move(established)), bio(SSL_get_rbio(ssl.get())), fd(fd), waitReady(std::move(waitReady))
{}

CallerThreadTls CallerThreadTls::adopt(SslHandle established, int fd, WaitReady waitReady)
{
    return CallerThreadTls(std::move(established), fd, std::move(waitReady));
}

SslHandle CallerThreadTls::release() noexcept
{
    // Makes later operations on the emptied object stop before they touch ssl.
    failed = true;
    bio = nullptr;
    return std::move(ssl);
}

CallerThreadTls CallerThreadTls::client(const tls::ClientContext& context, int fd, const std::string& serverName,
                                        WaitReady waitReady)
{
    CallerThreadTls engine(context.nativeHandle(), fd, std::move(waitReady));
    prepareClientSide(engine.ssl.get(), serverName);
    const auto& sessions = TlsContextAccess::sessions(context);
    const auto port = connectedPort(fd);
    // Without a cache or a known port no session is offered. Offering one has to come before the
    // handshake.
    if (sessions && port) {
        sessions->resumeWith(engine.ssl.get(), serverName, *port);
    }
    SSL_set_connect_state(engine.ssl.get());
    return engine;
}

CallerThreadTls CallerThreadTls::server(const tls::ServerContext& context, int fd, WaitReady waitReady)
{
    CallerThreadTls engine(context.nativeHandle(), fd, std::move(waitReady));
    SSL_set_accept_state(engine.ssl.get());
    return engine;
}

// Repeats attempt until its result is above failedAtOrBelow, and returns that result. The limit is
// 0 for handshake, read and write, but -1 for shutdown, where 0 is a success.
template <typename Attempt> int CallerThreadTls::drive(const char* operation, int failedAtOrBelow, Attempt attempt)
{
    if (failed) {
        throw boost::system::system_error(boost::asio::error::not_connected,
                                          std::string(operation) + " after a failed TLS operation");
    }
    try {
        for (;;) {
            socketBioOutcome(bio) = {};
            // SSL_get_error also looks at this thread's error queue, where an entry left by
            // another connection would pass for a failure of this one.
            ERR_clear_error();
            const int result = attempt();
            if (result > failedAtOrBelow) {
                return result;
            }
            // Must come before ERR_get_error, which removes an entry from the queue that this call
            // inspects.
            const int sslError = SSL_get_error(ssl.get(), result);
            const unsigned long oldestError = ERR_get_error();
            ERR_clear_error();
            // The direction to wait for comes from OpenSSL, not from the operation: a write may
            // first have to read, and a read to write.
            if (sslError == SSL_ERROR_WANT_READ) {
                waitReady(fd, POLLIN);
            } else if (sslError == SSL_ERROR_WANT_WRITE) {
                waitReady(fd, POLLOUT);
            } else {
                throw tlsFailure(ssl.get(), tlsErrorCode(ssl.get(), sslError, oldestError, socketBioOutcome(bio)),
                                 operation);
            }
        }
    } catch (...) {
        // Whatever stopped it (a TLS failure, the deadline, the loop) leaves
        // OpenSSL mid-operation: nothing more may run on this connection.
        failed = true;
        throw;
    }
}

void CallerThreadTls::handshake()
{
    drive("TLS handshake", 0, [this] { return SSL_do_handshake(ssl.get()); });
}

void CallerThreadTls::writeAll(const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t done = 0; done < size;) {
        // done moves only after drive returns, so a repeated SSL_write gets the same pointer and
        // length, as OpenSSL requires by default.
        done += static_cast<std::size_t>(
            drive("TLS write", 0, [&] { return SSL_write(ssl.get(), bytes + done, tlsChunk(size - done)); }));
    }
}

void CallerThreadTls::readAll(void* data, std::size_t size)
{
    std::size_t received = 0;
    readAll(data, size, received);
}

void CallerThreadTls::readAll(void* data, std::size_t size, std::size_t& received)
{
    auto* bytes = static_cast<unsigned char*>(data);
    // Counts in the caller's variable, which after a throw still tells how many bytes came in.
    for (received = 0; received < size;) {
        received += static_cast<std::size_t>(
            drive("TLS read", 0, [&] { return SSL_read(ssl.get(), bytes + received, tlsChunk(size - received)); }));
    }
}

void CallerThreadTls::sendCloseNotify()
{
    // OpenSSL forbids SSL_shutdown after a fatal error. Unlike the other operations, this one then
    // returns without throwing.
    if (failed) {
        return;
    }
    // 0: sent, the peer's not yet received (and not waited for); 1: both done.
    drive("TLS close_notify", -1, [this] { return SSL_shutdown(ssl.get()); });
}

std::optional<tls::PeerCertificate> CallerThreadTls::peerCertificate() const
{
    return verifiedPeerCertificate(ssl.get());
}

} // namespace detail
} // namespace networking
