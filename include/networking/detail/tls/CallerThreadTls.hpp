#ifndef NETWORKING_DETAIL_TLS_CALLERTHREADTLS_HPP
#define NETWORKING_DETAIL_TLS_CALLERTHREADTLS_HPP

// TLS driven on the calling thread: OpenSSL over a connected non-blocking
// descriptor, each operation going on until it is done or fails, and waiting
// for the descriptor through the caller's readiness wait whenever OpenSSL
// wants to read or write. It knows nothing of deadlines or loops: the wait
// throws when the time is up or the loop has stopped, and that exception
// passes through unchanged. TLS failures are thrown as tlsFailure makes them.

#include <networking/Tls.hpp>
#include <networking/detail/tls/OpenSslHandles.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace networking {
namespace detail {

class CallerThreadTls
{
public:
    /// Returns once `fd` is ready for `events` (POLLIN or POLLOUT), or has an
    /// error or hang-up to tell; throws to give up.
    using WaitReady = std::function<void(int fd, short events)>;

    /// The client side of the connection on `fd` to `serverName`, the name or
    /// address its certificate must carry (detail::serverNameToCheck).
    static CallerThreadTls client(const tls::ClientContext& context, int fd, const std::string& serverName,
                                  WaitReady waitReady);
    /// The server side of the connection on `fd`.
    static CallerThreadTls server(const tls::ServerContext& context, int fd, WaitReady waitReady);
    /// Goes on with `established`, whose handshake is done and whose BIO is
    /// on `fd` (EstablishedTls.hpp).
    static CallerThreadTls adopt(SslHandle established, int fd, WaitReady waitReady);

    CallerThreadTls(CallerThreadTls&&) noexcept = default;
    CallerThreadTls& operator=(CallerThreadTls&&) noexcept = default;

    void handshake();
    void writeAll(const void* data, std::size_t size);
    /// Exactly `size` bytes; eof when the peer's close_notify comes first,
    /// stream_truncated when its connection ends without one.
    void readAll(void* data, std::size_t size);
    /// As above, with how many bytes arrived in `received` also when it throws.
    void readAll(void* data, std::size_t size, std::size_t& received);
    /// Sends close_notify and returns without waiting for the peer's. Does
    /// nothing after a failed operation, where TLS allows no orderly close.
    void sendCloseNotify();

    /// The peer's verified certificate, after the handshake.
    std::optional<tls::PeerCertificate> peerCertificate() const;
    SSL* nativeHandle() const { return ssl.get(); }

    /// Gives the connection up for another owner, once an operation has
    /// completed and none is in progress; nothing more runs here afterwards.
    SslHandle release() noexcept;

private:
    CallerThreadTls(SSL_CTX* context, int fd, WaitReady waitReady);
    CallerThreadTls(SslHandle established, int fd, WaitReady waitReady);
    /// Calls `attempt` until it succeeds (a result above `failedAtOrBelow`),
    /// waiting whenever OpenSSL wants the descriptor; its result.
    template <typename Attempt> int drive(const char* operation, int failedAtOrBelow, Attempt attempt);

    SslHandle ssl;
    BIO* bio; // owned by ssl
    int fd;
    WaitReady waitReady;
    bool failed = false;
};

} // namespace detail
} // namespace networking

#endif
