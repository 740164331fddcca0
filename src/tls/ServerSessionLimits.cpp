#include <networking/detail/tls/ServerSessionLimits.hpp>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>

namespace networking {
namespace detail {
namespace {

using std::chrono::milliseconds;

// The time of a session's full handshake, carried in its tickets as their
// application data: milliseconds since the epoch, 8 bytes, big-endian.
using Stamp = std::array<unsigned char, 8>;

milliseconds wallClockNow()
{
    return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch());
}

void stamp(SSL_SESSION* session, milliseconds authenticated)
{
    auto value = static_cast<std::uint64_t>(authenticated.count());
    Stamp bytes;
    for (auto byte = bytes.rbegin(); byte != bytes.rend(); ++byte, value >>= 8) {
        *byte = static_cast<unsigned char>(value & 0xff);
    }
    if (SSL_SESSION_set1_ticket_appdata(session, bytes.data(), bytes.size()) != 1) {
        ERR_clear_error(); // a ticket without a stamp is declined: a full handshake next time
    }
}

std::optional<milliseconds> stampOf(SSL_SESSION* session)
{
    void* data = nullptr;
    std::size_t length = 0;
    if (SSL_SESSION_get0_ticket_appdata(session, &data, &length) != 1 || length != Stamp().size()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < length; ++i) {
        value = (value << 8) | static_cast<const unsigned char*>(data)[i];
    }
    return milliseconds(static_cast<std::int64_t>(value));
}

bool stillValid(const X509* certificate)
{
    // X509_cmp_time is 1 while the end lies ahead, -1 once it has come, 0 on an error.
    return X509_cmp_time(X509_get0_notAfter(certificate), nullptr) > 0;
}

// Called for every ticket the server is about to issue; only a full
// handshake stamps its session. A TLS 1.3 ticket renewed on a resumed
// session is made from a copy of the session it renews, stamp included. A
// TLS 1.2 session resumed by its id (a ticket is issued then only to a
// client that asks for one anew) is the one in the server's cache, which
// other connections may be reading: it is left alone, and its ticket,
// without a stamp, is declined when it comes back.
int onNewTicket(SSL* ssl, void*)
{
    SSL_SESSION* session = SSL_get_session(ssl);
    if (session && SSL_session_reused(ssl) != 1 && !stampOf(session)) {
        stamp(session, wallClockNow());
    }
    return 1;
}

SSL_TICKET_RETURN
onTicket(SSL* ssl, SSL_SESSION* session, const unsigned char*, std::size_t, SSL_TICKET_STATUS status, void*)
{
    if (status != SSL_TICKET_SUCCESS && status != SSL_TICKET_SUCCESS_RENEW) {
        return SSL_TICKET_RETURN_IGNORE_RENEW; // OpenSSL's own choice for a ticket it could not use
    }
    const auto authenticated = stampOf(session);
    const milliseconds lifetime = std::chrono::seconds(SSL_CTX_get_timeout(SSL_get_SSL_CTX(ssl)));
    const X509* certificate = SSL_SESSION_get0_peer(session);
    if (!authenticated || wallClockNow() - *authenticated >= lifetime ||
        (certificate && !stillValid(certificate))) {
        return SSL_TICKET_RETURN_IGNORE_RENEW; // a full handshake, and a new ticket if it succeeds
    }
    return status == SSL_TICKET_SUCCESS ? SSL_TICKET_RETURN_USE : SSL_TICKET_RETURN_USE_RENEW;
}

std::optional<std::time_t> endOf(const X509* certificate)
{
    std::tm end{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &end) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    return timegm(&end);
}

// A TLS 1.2 session can also be resumed by its id from the server's cache,
// where no ticket callback sees it and OpenSSL alone ends it, by its
// timeout. So a session whose client certificate ends before its lifetime
// does gets the shorter timeout, set while the handshake that makes it is in
// progress, before the cache holds it. OpenSSL ends a session once the
// clock, in whole seconds, has passed its time plus its timeout: with one
// second less it ends in the second the certificate does. TLS 1.3 resumes
// by ticket only.
int verifyAndLimitSession(X509_STORE_CTX* store, void*)
{
    const int verified = X509_verify_cert(store);
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    SSL_SESSION* session = ssl ? SSL_get_session(ssl) : nullptr;
    const X509* certificate = X509_STORE_CTX_get0_cert(store);
    if (verified != 1 || !session || !certificate || SSL_version(ssl) >= TLS1_3_VERSION) {
        return verified;
    }
    const auto end = endOf(certificate);
    const long untilEnd = end ? static_cast<long>(*end - SSL_SESSION_get_time(session)) - 1 : 0;
    if (untilEnd < SSL_SESSION_get_timeout(session)) {
        SSL_SESSION_set_timeout(session, untilEnd > 0 ? untilEnd : 0);
    }
    return verified;
}

} // namespace

void limitServerSessions(SSL_CTX* context)
{
    SSL_CTX_set_session_ticket_cb(context, onNewTicket, onTicket, nullptr);
    SSL_CTX_set_cert_verify_callback(context, verifyAndLimitSession, nullptr);
}

} // namespace detail
} // namespace networking
