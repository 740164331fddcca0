#ifndef NETWORKING_BENCH_RAWTLSPEERS_HPP
#define NETWORKING_BENCH_RAWTLSPEERS_HPP

// The TLS anchor: POSIX sockets and OpenSSL used directly, no library. A
// blocking client per caller thread and a server with a thread per
// connection; every call is one mutual-TLS 1.3 handshake, the 9-byte request
// and response, each side's close_notify (nobody waits for the other's),
// close. By default session tickets are off on both sides, so every call is
// a full handshake; the server can send TLS 1.3's tickets, and the callers
// can offer the last session any of them received, as a library client that
// resumes sessions does. The byte-message section's anchor is the same pair
// with one frame (FramedWire) echoed in place of the 9 bytes.

#include "Caller.hpp"
#include "ConnectionThreads.hpp"
#include "HandshakeCounter.hpp"
#include "TestCertificates.hpp"

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace bench {

struct SslContextFree
{
    void operator()(SSL_CTX* context) const;
};
using SslContextPtr = std::unique_ptr<SSL_CTX, SslContextFree>;

/// Whether a raw TLS server sends session tickets.
enum class RawTickets
{
    off, // none: every handshake is full
    on,  // OpenSSL's default two per handshake, which a client may resume with
};

/// TLS 1.3 only, the peer's certificate required and verified against the
/// authority, session tickets as asked; made from the tests' certificates
/// (TestCertificates::get()), which the library's TLS configurations use
/// too. Throw std::runtime_error with OpenSSL's reason.
SslContextPtr makeRawServerContext(const testsupport::TestCertificates& certificates,
                                   RawTickets tickets = RawTickets::off);
SslContextPtr makeRawClientContext(const testsupport::TestCertificates& certificates);

/// The latest session any caller of one server received, offered by the
/// next call of any of them; shared by the callers' threads.
class RawSessionStore
{
public:
    RawSessionStore() = default;
    RawSessionStore(const RawSessionStore&) = delete;
    RawSessionStore& operator=(const RawSessionStore&) = delete;
    ~RawSessionStore();

    /// The session to offer, with a reference the caller frees; null if none.
    SSL_SESSION* take() const;
    /// Keeps `session` (taking the caller's reference) if it is resumable.
    void keep(SSL_SESSION* session);

private:
    mutable std::mutex mutex; // guards latest
    SSL_SESSION* latest = nullptr;
};

/// What crosses a raw TLS connection once its handshake is done.
enum class RawTlsPayload
{
    nineBytes, // the 9-byte request and its response
    frame,     // one frame, read and written back (FramedWire)
};

class RawTlsServer
{
public:
    explicit RawTlsServer(RawTickets tickets = RawTickets::off, RawTlsPayload payload = RawTlsPayload::nineBytes);
    RawTlsServer(const RawTlsServer&) = delete;
    RawTlsServer& operator=(const RawTlsServer&) = delete;

    std::uint16_t port() const { return threads.port(); }
    std::uint64_t errors() const { return threads.errors(); }

    /// The handshakes it completed so far, and those that resumed.
    HandshakeCounts handshakes() const;

    /// CPU time of the connection threads that ended since the last reset
    /// (each thread's own, RUSAGE_THREAD), so the server's share of a run.
    double connectionCpuSeconds() const { return threads.connectionCpuSeconds(); }
    void resetConnectionCpu() { threads.resetConnectionCpu(); }

private:
    bool serveConnection(int fd, RawTlsPayload payload) const;

    SslContextPtr context;
    ConnectionThreads threads; // after the context, which its threads use
};

/// The blocking client of one caller thread, on a client context that all
/// callers share (as the library's callers share one tls::ClientContext);
/// the server's address is checked against its certificate, as a library
/// client called with "127.0.0.1" does. SIGPIPE is blocked on the thread
/// that makes it, which is the thread that calls. With `sessions`, each call
/// offers the store's session and leaves the one it ends with there.
Caller makeRawTlsCaller(std::uint16_t port, RawSessionStore* sessions = nullptr);

/// The same client for the byte-message section: every call a full
/// handshake, then one frame of `payloadSize` bytes (made here, once, from
/// `seed`) written, its answer read (the head, then a buffer of the size it
/// announces) and checked to be the frame sent.
Caller makeRawFramedTlsCaller(std::uint16_t port, std::size_t payloadSize, std::uint32_t seed);

} // namespace bench

#endif
