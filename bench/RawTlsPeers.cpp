#include "RawTlsPeers.hpp"

#include "FramedWire.hpp"
#include "PosixSockets.hpp"
#include "Wire.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <string>

namespace bench {
namespace {

struct SslFree
{
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

[[noreturn]] void fail(const std::string& what)
{
    char reason[256] = "no reason given";
    if (const unsigned long error = ERR_get_error()) {
        ERR_error_string_n(error, reason, sizeof reason);
    }
    ERR_clear_error();
    throw std::runtime_error("raw TLS: " + what + ": " + reason);
}

void check(int result, const std::string& what)
{
    if (result != 1) {
        fail(what);
    }
}

/// The first certificate of `identity`'s chain, and its key, added to `context`.
void useCertificateAndKey(SSL_CTX* context, const networking::tls::Identity& identity)
{
    const std::string& chainPem = identity.certificateChainPem;
    const std::string& keyPem = identity.privateKeyPem;
    BIO* chain = BIO_new_mem_buf(chainPem.data(), static_cast<int>(chainPem.size()));
    X509* leaf = chain ? PEM_read_bio_X509(chain, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(chain);
    if (leaf == nullptr) {
        fail("reading the certificate");
    }
    const int used = SSL_CTX_use_certificate(context, leaf);
    X509_free(leaf);
    check(used, "using the certificate");

    BIO* keyBio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
    EVP_PKEY* key = keyBio ? PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(keyBio);
    if (key == nullptr) {
        fail("reading the private key");
    }
    const int keyUsed = SSL_CTX_use_PrivateKey(context, key);
    EVP_PKEY_free(key);
    check(keyUsed, "using the private key");
    check(SSL_CTX_check_private_key(context), "checking the private key");
}

X509* readAuthority(const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* authority = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (authority == nullptr) {
        fail("reading the authority");
    }
    return authority;
}

/// What both sides share: TLS 1.3 only, the peer verified, no tickets.
SslContextPtr makeContext(const SSL_METHOD* method, const testsupport::TestCertificates& certificates)
{
    SslContextPtr context(SSL_CTX_new(method));
    if (!context) {
        fail("SSL_CTX_new");
    }
    check(SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION), "the lowest version");
    check(SSL_CTX_set_max_proto_version(context.get(), TLS1_3_VERSION), "the highest version");
    SSL_CTX_set_options(context.get(), SSL_OP_NO_TICKET);
    X509* authority = readAuthority(certificates.authorityPem);
    const int trusted = X509_STORE_add_cert(SSL_CTX_get_cert_store(context.get()), authority);
    X509_free(authority);
    check(trusted, "trusting the authority");
    return context;
}

/// Blocks SIGPIPE on this thread: OpenSSL's socket BIO writes with write(),
/// and a peer that has gone must cost a failed call, not the process.
void blockSigpipe()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

/// Without it each call stalls for a delayed ACK (40 ms on loopback): the
/// client's request follows its last handshake flight as a second small
/// segment, and with no session tickets the server sends nothing that would
/// carry the ACK of the first (measured: p50 44 ms at K=1).
bool noDelay(int fd)
{
    const int on = 1;
    return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

/// SSL_read until all `size` bytes are in; false on anything else.
bool sslReadFull(SSL* ssl, unsigned char* data, std::size_t size)
{
    while (size > 0) {
        std::size_t got = 0;
        if (SSL_read_ex(ssl, data, size, &got) != 1) {
            return false;
        }
        data += got;
        size -= got;
    }
    return true;
}

bool sslWriteFull(SSL* ssl, const unsigned char* data, std::size_t size)
{
    std::size_t written = 0;
    return SSL_write_ex(ssl, data, size, &written) == 1 && written == size; // no partial writes by default
}

SSL_CTX* sharedClientContext()
{
    static const SslContextPtr context = makeRawClientContext(testsupport::TestCertificates::get());
    return context.get();
}

/// Offers the store's session, if there is one, to the handshake to come.
bool offerSession(SSL* ssl, const RawSessionStore* sessions)
{
    SSL_SESSION* session = sessions != nullptr ? sessions->take() : nullptr;
    if (session == nullptr) {
        return true;
    }
    const int set = SSL_set_session(ssl, session); // takes its own reference
    SSL_SESSION_free(session);
    return set == 1;
}

/// sslReadFull on one connection, as readFrame takes it.
auto sslReader(SSL* ssl)
{
    return [ssl](unsigned char* data, std::size_t size) {
        return sslReadFull(ssl, data, size);
    };
}

/// One call: connect, handshake, `exchange(ssl)` (false if it failed), our
/// close_notify, close.
template <typename Exchange>
bool rawTlsCall(SSL_CTX* context, std::uint16_t port, RawSessionStore* sessions, Exchange exchange)
{
    const int fd = connectLoopback(port);
    if (fd < 0) {
        return false;
    }
    SslPtr ssl(SSL_new(context));
    bool ok = noDelay(fd) && ssl && SSL_set_fd(ssl.get(), fd) == 1 &&
              X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), "127.0.0.1") == 1 &&
              offerSession(ssl.get(), sessions) && SSL_connect(ssl.get()) == 1;
    if (ok) {
        ok = exchange(ssl.get());
        // TLS 1.3's tickets came before the response: the session now
        // carries the latest.
        if (ok && sessions != nullptr) {
            sessions->keep(SSL_get1_session(ssl.get()));
        }
        SSL_shutdown(ssl.get()); // our close_notify; the server's is not awaited
    }
    ERR_clear_error();
    ssl.reset();
    ::close(fd);
    return ok;
}

bool answerNineBytes(SSL* ssl)
{
    Wire request{};
    if (!sslReadFull(ssl, request.data(), request.size())) {
        return false;
    }
    const Wire response = rawResponse(request);
    return sslWriteFull(ssl, response.data(), response.size());
}

bool echoFrame(SSL* ssl)
{
    Frame frame;
    return readFrame(sslReader(ssl), frame) && sslWriteFull(ssl, frame.bytes.get(), frame.size);
}

} // namespace

void SslContextFree::operator()(SSL_CTX* context) const
{
    SSL_CTX_free(context);
}

RawSessionStore::~RawSessionStore()
{
    SSL_SESSION_free(latest);
}

SSL_SESSION* RawSessionStore::take() const
{
    std::lock_guard<std::mutex> lock(mutex);
    if (latest != nullptr) {
        SSL_SESSION_up_ref(latest);
    }
    return latest;
}

void RawSessionStore::keep(SSL_SESSION* session)
{
    if (session == nullptr) {
        return;
    }
    if (SSL_SESSION_is_resumable(session) != 1) {
        SSL_SESSION_free(session);
        return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    SSL_SESSION_free(latest);
    latest = session;
}

SslContextPtr makeRawServerContext(const testsupport::TestCertificates& certificates, RawTickets tickets)
{
    auto context = makeContext(TLS_server_method(), certificates);
    if (tickets == RawTickets::on) {
        SSL_CTX_clear_options(context.get(), SSL_OP_NO_TICKET);
    }
    // Without it, resuming a session whose client certificate was verified fails.
    static const unsigned char sessionIdContext[] = "bench raw TLS";
    check(SSL_CTX_set_session_id_context(context.get(), sessionIdContext, sizeof sessionIdContext - 1),
          "setting the session id context");
    useCertificateAndKey(context.get(), certificates.server);
    // Named in the certificate request, as the library's server does.
    X509* authority = readAuthority(certificates.authorityPem);
    const int named = SSL_CTX_add_client_CA(context.get(), authority);
    X509_free(authority);
    check(named, "naming the authority to clients");
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    if (tickets == RawTickets::off) {
        check(SSL_CTX_set_num_tickets(context.get(), 0), "turning tickets off");
    }
    countHandshakes(context.get());
    return context;
}

SslContextPtr makeRawClientContext(const testsupport::TestCertificates& certificates)
{
    auto context = makeContext(TLS_client_method(), certificates);
    useCertificateAndKey(context.get(), certificates.client);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    return context;
}

RawTlsServer::RawTlsServer(RawTickets tickets, RawTlsPayload payload)
    : context(makeRawServerContext(testsupport::TestCertificates::get(), tickets)),
      threads("raw TLS server", [this, payload](int fd) {
          return serveConnection(fd, payload);
      })
{}

HandshakeCounts RawTlsServer::handshakes() const
{
    return handshakeCounts(context.get());
}

bool RawTlsServer::serveConnection(int fd, RawTlsPayload payload) const
{
    blockSigpipe();
    SslPtr ssl(SSL_new(context.get()));
    bool ok = noDelay(fd) && ssl && SSL_set_fd(ssl.get(), fd) == 1 && SSL_accept(ssl.get()) == 1;
    if (ok) {
        ok = payload == RawTlsPayload::frame ? echoFrame(ssl.get()) : answerNineBytes(ssl.get());
        SSL_shutdown(ssl.get()); // our close_notify; the client's is not awaited
    }
    ERR_clear_error();
    return ok;
}

Caller makeRawTlsCaller(std::uint16_t port, RawSessionStore* sessions)
{
    blockSigpipe();
    SSL_CTX* context = sharedClientContext(); // made once; SSL_new only reads it
    return [context, port, sessions](protocol::VehicleId vehicleId) {
        return rawTlsCall(context, port, sessions, [vehicleId](SSL* ssl) {
            const Wire request = rawRequest(vehicleId);
            Wire response{};
            return sslWriteFull(ssl, request.data(), request.size()) &&
                   sslReadFull(ssl, response.data(), response.size()) && response == rawResponse(request);
        });
    };
}

Caller makeRawFramedTlsCaller(std::uint16_t port, std::size_t payloadSize, std::uint32_t seed)
{
    blockSigpipe();
    SSL_CTX* context = sharedClientContext();
    return [context, port, request = frameOf(payloadOf(payloadSize, seed))](protocol::VehicleId) {
        return rawTlsCall(context, port, nullptr, [&request](SSL* ssl) {
            Frame response;
            return sslWriteFull(ssl, request.data(), request.size()) && readFrame(sslReader(ssl), response) &&
                   response == request;
        });
    };
}

} // namespace bench
