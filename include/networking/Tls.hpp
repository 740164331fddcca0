#ifndef NETWORKING_TLS_HPP
#define NETWORKING_TLS_HPP

// Transport security: the certificates and settings that a TLS server or
// client is made from. A context is checked once when it is created and is
// immutable afterwards; what cannot be weakened through the options is fixed
// here: TLS 1.2 and 1.3 only, the peer's certificate always verified against
// the given authorities, no renegotiation, no compression, no 0-RTT data.

#include <openssl/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace networking {
namespace detail {
class TlsContextAccess;
} // namespace detail

namespace tls {

/// A certificate chain, leaf first, and the private key of its leaf, in PEM.
struct Identity
{
    std::string certificateChainPem;
    std::string privateKeyPem;
    /// Reads both files; std::runtime_error naming the file that cannot be read.
    static Identity fromFiles(const std::string& certificateChainFile, const std::string& privateKeyFile);
};

/// Reads a file of PEM CA certificates, for trustedAuthoritiesPem; std::runtime_error
/// naming the file when it cannot be read or holds no PEM certificate.
std::string trustedAuthoritiesFromFile(const std::string& file);

/// What sessionLifetime defaults to on both sides: OpenSSL's own default.
inline constexpr std::chrono::seconds DEFAULT_SESSION_LIFETIME = std::chrono::hours(2);
/// The longest sessionLifetime a context takes: TLS 1.3's bound on a ticket.
inline constexpr std::chrono::seconds MAX_SESSION_LIFETIME = std::chrono::hours(7 * 24);

struct ServerOptions
{
    Identity identity;
    std::string trustedAuthoritiesPem;    // CA certificates that client certificates must chain to
    bool requireClientCertificate = true; // mutual authentication unless turned off; when off and
                                          // authorities are given, a certificate is asked for and
                                          // verified if the client offers one
    /// How long after the full handshake that authenticated a client its session
    /// may be resumed, renewed tickets included; never past the end of the
    /// client's certificate. create() refuses one outside 1 s to MAX_SESSION_LIFETIME.
    std::chrono::seconds sessionLifetime = DEFAULT_SESSION_LIFETIME;
    /// Key-exchange groups in OpenSSL's list form, most preferred first
    /// ("X25519:P-256"); empty: what the system's OpenSSL configuration says.
    /// create() refuses a list that OpenSSL does not take.
    std::string keyExchangeGroups{};
};

struct ClientOptions
{
    std::string trustedAuthoritiesPem; // CA certificates that the server's must chain to; required
    std::optional<Identity> identity;  // the client's own, for servers that require one
    std::string serverName;            // the name the server's certificate must carry; empty: the
                                       // host given to the call, else the address connected to
    bool resumeSessions = true;        // offer the session a server issued on the last connection to
                                       // it (same server name and port) from any client sharing the
                                       // context; a server that declines costs a full handshake
    /// How long after the full handshake that authenticated a server a session
    /// of it is offered, renewed ones included; never past the end of the
    /// server's certificate. create() refuses one outside 1 s to MAX_SESSION_LIFETIME.
    std::chrono::seconds sessionLifetime = DEFAULT_SESSION_LIFETIME;
    /// Key-exchange groups in OpenSSL's list form, most preferred first
    /// ("X25519:P-256"); empty: what the system's OpenSSL configuration says.
    /// create() refuses a list that OpenSSL does not take.
    std::string keyExchangeGroups{};
};

/// Built and checked once, immutable afterwards, shared by any number of servers
/// on any threads. Its servers issue session tickets (TLS 1.3) and keep a
/// bounded session cache (TLS 1.2), so that clients resume; a ticket is good
/// with the context that issued it only, while the client certificate it was
/// issued for is valid, for ServerOptions::sessionLifetime.
class ServerContext
{
public:
    /// std::invalid_argument giving the reason when the options do not make a
    /// usable context; nothing is made then.
    static std::shared_ptr<const ServerContext> create(const ServerOptions& options);
    /// For settings this library does not offer, before first use. Its
    /// session-ticket and certificate-verify callbacks end sessions: keep them.
    SSL_CTX* nativeHandle() const;

    ~ServerContext();
    ServerContext(const ServerContext&) = delete;
    ServerContext& operator=(const ServerContext&) = delete;

private:
    struct Native; // the Asio context around the SSL_CTX
    explicit ServerContext(std::unique_ptr<Native> native);
    friend class detail::TlsContextAccess;
    std::unique_ptr<Native> native;
};

/// Built and checked once, immutable afterwards, shared by any number of clients
/// on any threads. With ClientOptions::resumeSessions it keeps, for a bounded
/// number of servers, the latest session each issued (its only state that
/// changes, behind a lock). To rotate a client's certificate, make a new
/// context and a Client with it.
class ClientContext
{
public:
    /// std::invalid_argument giving the reason when the options do not make a
    /// usable context; nothing is made then.
    static std::shared_ptr<const ClientContext> create(const ClientOptions& options);
    /// For settings this library does not offer, before first use.
    SSL_CTX* nativeHandle() const;

    ~ClientContext();
    ClientContext(const ClientContext&) = delete;
    ClientContext& operator=(const ClientContext&) = delete;

private:
    struct Native; // the Asio context around the SSL_CTX, the configured server name, the sessions
    explicit ClientContext(std::unique_ptr<Native> native);
    friend class detail::TlsContextAccess;
    std::unique_ptr<Native> native;
};

/// What the verified certificate of a peer says.
struct PeerCertificate
{
    std::string subject;                  // one line, RFC 2253 form
    std::string commonName;               // empty where there is none
    std::vector<std::string> dnsNames;    // subjectAltName DNS entries, in the certificate's order
    std::vector<std::string> ipAddresses; // subjectAltName IP entries, as ip::address::to_string() gives them
    std::string sha256Fingerprint;        // of the DER certificate, 64 lowercase hex digits
};

} // namespace tls
} // namespace networking

#endif
