#include <networking/Tls.hpp>
#include <networking/detail/io/OwnedDescriptor.hpp>
#include <networking/detail/tls/ClientSessionCache.hpp>
#include <networking/detail/tls/OpenSslHandles.hpp>
#include <networking/detail/tls/ServerSessionLimits.hpp>
#include <networking/detail/tls/TlsContexts.hpp>

#include <boost/asio/ssl/context.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace networking {
namespace tls {

struct ServerContext::Native
{
    boost::asio::ssl::context context;
};

struct ClientContext::Native
{
    boost::asio::ssl::context context;
    std::string serverName;
    std::shared_ptr<detail::ClientSessionCache> sessions; // null: none resumed
};

} // namespace tls

namespace detail {

boost::asio::ssl::context& TlsContextAccess::asioContext(const tls::ServerContext& context)
{
    return context.native->context;
}

boost::asio::ssl::context& TlsContextAccess::asioContext(const tls::ClientContext& context)
{
    return context.native->context;
}

const std::string& TlsContextAccess::configuredServerName(const tls::ClientContext& context)
{
    return context.native->serverName;
}

const std::shared_ptr<ClientSessionCache>& TlsContextAccess::sessions(const tls::ClientContext& context)
{
    return context.native->sessions;
}

} // namespace detail

namespace tls {
namespace {

using detail::BioHandle;
using detail::PrivateKeyHandle;
using detail::X509Handle;

std::string readFile(const std::string& path, const char* what)
{
    const auto fail = [&](int errorNumber) {
        return std::runtime_error(std::string("cannot read the ") + what + " file " + path + ": " +
                                  std::strerror(errorNumber));
    };
    const detail::OwnedDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        throw fail(errno);
    }
    std::string content;
    char chunk[4096];
    for (;;) {
        const auto got = ::read(file.get(), chunk, sizeof chunk);
        if (got > 0) {
            content.append(chunk, static_cast<std::size_t>(got));
        } else if (got == 0) {
            return content;
        } else if (errno != EINTR) {
            throw fail(errno);
        }
    }
}

/// OpenSSL's text for the oldest error it has queued on this thread, and an
/// empty queue afterwards.
std::string takeOpenSslError()
{
    const unsigned long error = ERR_get_error();
    ERR_clear_error();
    if (error == 0) {
        return "no reason given";
    }
    char text[256];
    ERR_error_string_n(error, text, sizeof text);
    return text;
}

// TLS 1.2 sessions a server keeps by id; the oldest go first.
constexpr long SERVER_SESSION_CACHE_SIZE = 4096;

[[noreturn]] void reject(const std::string& reason)
{
    throw std::invalid_argument(reason);
}

// Keys come from strings only: an encrypted one fails instead of OpenSSL
// asking for its pass phrase on the terminal.
int refusePassphrase(char*, int, int, void*)
{
    return -1;
}

BioHandle readOnlyBio(const std::string& pem)
{
    BioHandle bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        throw std::bad_alloc();
    }
    return bio;
}

/// Every certificate of `pem`, in order; at least one.
std::vector<X509Handle> parseCertificates(const std::string& pem, const std::string& what)
{
    auto bio = readOnlyBio(pem);
    std::vector<X509Handle> certificates;
    ERR_clear_error();
    for (;;) {
        X509Handle certificate(PEM_read_bio_X509(bio.get(), nullptr, refusePassphrase, nullptr));
        if (certificate) {
            certificates.push_back(std::move(certificate));
            continue;
        }
        // Reading past the last block reports "no start line": the normal end.
        const unsigned long error = ERR_peek_last_error();
        const bool endOfInput = ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
        if (endOfInput && !certificates.empty()) {
            ERR_clear_error();
            return certificates;
        }
        if (endOfInput) {
            ERR_clear_error();
            reject(what + " holds no PEM certificate");
        }
        reject(what + " does not parse as PEM certificates: " + takeOpenSslError());
    }
}

PrivateKeyHandle parsePrivateKey(const std::string& pem, const std::string& what)
{
    auto bio = readOnlyBio(pem);
    ERR_clear_error();
    PrivateKeyHandle key(PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassphrase, nullptr));
    if (!key) {
        reject(what + " does not parse as an unencrypted PEM private key: " + takeOpenSslError());
    }
    return key;
}

struct ParsedIdentity
{
    std::vector<X509Handle> chain; // leaf first
    PrivateKeyHandle key;
};

ParsedIdentity parseIdentity(const Identity& identity, const std::string& owner)
{
    ParsedIdentity parsed;
    parsed.chain = parseCertificates(identity.certificateChainPem, owner + ": the certificate chain");
    parsed.key = parsePrivateKey(identity.privateKeyPem, owner + ": the private key");
    ERR_clear_error();
    if (X509_check_private_key(parsed.chain.front().get(), parsed.key.get()) != 1) {
        ERR_clear_error();
        reject(owner + ": the private key does not belong to the first certificate of the chain");
    }
    return parsed;
}

/// Makes OpenSSL's failure to take a checked setting an invalid_argument too:
/// what is left at this point is policy (a key too weak for the security level).
void require(int result, const std::string& what)
{
    if (result != 1) {
        reject(what + ": " + takeOpenSslError());
    }
}

/// The settings both sides share and that no option weakens.
void applyFixedPolicy(SSL_CTX* context)
{
    require(SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION), "setting the lowest TLS version");
    require(SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION), "setting the highest TLS version");
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    require(SSL_CTX_set_max_early_data(context, 0), "turning 0-RTT data off");
    require(SSL_CTX_set_recv_max_early_data(context, 0), "turning 0-RTT data off");
}

void useIdentity(SSL_CTX* context, const ParsedIdentity& identity, const std::string& owner)
{
    require(SSL_CTX_use_certificate(context, identity.chain.front().get()), owner + ": the certificate");
    for (std::size_t i = 1; i < identity.chain.size(); ++i) {
        require(SSL_CTX_add1_chain_cert(context, identity.chain[i].get()), owner + ": the certificate chain");
    }
    require(SSL_CTX_use_PrivateKey(context, identity.key.get()), owner + ": the private key");
    require(SSL_CTX_check_private_key(context), owner + ": the private key");
}

void trustAuthorities(SSL_CTX* context, const std::vector<X509Handle>& authorities, bool nameThemToClients)
{
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    for (const auto& authority : authorities) {
        require(X509_STORE_add_cert(store, authority.get()), "trusting an authority");
        // The names in the certificate request let a client with several
        // certificates pick the one this server accepts.
        if (nameThemToClients) {
            require(SSL_CTX_add_client_CA(context, authority.get()), "naming an authority to clients");
        }
    }
}

// The server's half of resumption: tickets (TLS 1.3, and TLS 1.2 clients
// that ask for them) and a bounded cache for TLS 1.2 session ids. The ticket
// keys are the context's own, made with it: a session of another context,
// one before a restart or a rotation, is declined and costs a full handshake.
// A session ends with the client certificate it verified, and `lifetime`
// after its full handshake at the latest.
void offerResumption(SSL_CTX* context, std::chrono::seconds lifetime)
{
    // Without it, resuming a session that verified a client certificate fails.
    static const unsigned char sessionIdContext[] = "networking";
    require(SSL_CTX_set_session_id_context(context, sessionIdContext, sizeof sessionIdContext - 1),
            "setting the session id context");
    SSL_CTX_clear_options(context, SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_SERVER);
    SSL_CTX_sess_set_cache_size(context, SERVER_SESSION_CACHE_SIZE);
    SSL_CTX_set_timeout(context, static_cast<long>(lifetime.count()));
    detail::limitServerSessions(context);
    // A client keeps only the latest ticket of a server: one per handshake
    // is enough, and each costs the server an encryption.
    require(SSL_CTX_set_num_tickets(context, 1), "setting the number of session tickets");
}

void checkSessionLifetime(std::chrono::seconds lifetime, const std::string& owner)
{
    if (lifetime < std::chrono::seconds(1) || lifetime > MAX_SESSION_LIFETIME) {
        reject(owner + ": sessionLifetime is " + std::to_string(lifetime.count()) +
               " s; it must be from 1 s to " + std::to_string(MAX_SESSION_LIFETIME.count()) + " s");
    }
}

// Nothing set leaves the groups that the system's OpenSSL configuration gave
// the context when it was made.
void useKeyExchangeGroups(SSL_CTX* context, const std::string& groups, const std::string& owner)
{
    if (groups.empty()) {
        return;
    }
    ERR_clear_error();
    if (SSL_CTX_set1_groups_list(context, groups.c_str()) != 1) {
        reject(owner + ": OpenSSL does not take keyExchangeGroups \"" + groups + "\": " + takeOpenSslError());
    }
}

} // namespace

Identity Identity::fromFiles(const std::string& certificateChainFile, const std::string& privateKeyFile)
{
    Identity identity;
    identity.certificateChainPem = readFile(certificateChainFile, "certificate chain");
    identity.privateKeyPem = readFile(privateKeyFile, "private key");
    return identity;
}

std::string trustedAuthoritiesFromFile(const std::string& file)
{
    auto pem = readFile(file, "trusted authorities");
    try {
        parseCertificates(pem, "the trusted authorities file " + file);
    } catch (const std::invalid_argument& notPem) {
        throw std::runtime_error(notPem.what());
    }
    return pem;
}

ServerContext::ServerContext(std::unique_ptr<Native> native) : native(std::move(native)) {}
ServerContext::~ServerContext() = default;

SSL_CTX* ServerContext::nativeHandle() const
{
    return native->context.native_handle();
}

std::shared_ptr<const ServerContext> ServerContext::create(const ServerOptions& options)
{
    checkSessionLifetime(options.sessionLifetime, "tls::ServerOptions");
    const auto identity = parseIdentity(options.identity, "tls::ServerOptions identity");
    std::vector<X509Handle> authorities;
    if (!options.trustedAuthoritiesPem.empty()) {
        authorities = parseCertificates(options.trustedAuthoritiesPem, "tls::ServerOptions trustedAuthoritiesPem");
    } else if (options.requireClientCertificate) {
        reject("tls::ServerOptions: trustedAuthoritiesPem is empty, and client certificates are required "
               "(requireClientCertificate) that must chain to it");
    }

    auto native = std::make_unique<Native>(Native{boost::asio::ssl::context(boost::asio::ssl::context::tls_server)});
    SSL_CTX* context = native->context.native_handle();
    applyFixedPolicy(context);
    useKeyExchangeGroups(context, options.keyExchangeGroups, "tls::ServerOptions");
    useIdentity(context, identity, "tls::ServerOptions identity");
    trustAuthorities(context, authorities, true);
    if (options.requireClientCertificate) {
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    } else if (!authorities.empty()) {
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr); // asked for; verified when offered
    } else {
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr); // nothing to verify against: not asked for
    }
    offerResumption(context, options.sessionLifetime);
    return std::shared_ptr<const ServerContext>(new ServerContext(std::move(native)));
}

ClientContext::ClientContext(std::unique_ptr<Native> native) : native(std::move(native)) {}
ClientContext::~ClientContext() = default;

SSL_CTX* ClientContext::nativeHandle() const
{
    return native->context.native_handle();
}

std::shared_ptr<const ClientContext> ClientContext::create(const ClientOptions& options)
{
    if (options.trustedAuthoritiesPem.empty()) {
        reject("tls::ClientOptions: trustedAuthoritiesPem is empty; the server's certificate must chain to it");
    }
    checkSessionLifetime(options.sessionLifetime, "tls::ClientOptions");
    const auto authorities = parseCertificates(options.trustedAuthoritiesPem, "tls::ClientOptions trustedAuthoritiesPem");
    std::optional<ParsedIdentity> identity;
    if (options.identity) {
        identity = parseIdentity(*options.identity, "tls::ClientOptions identity");
    }

    auto native = std::make_unique<Native>(
        Native{boost::asio::ssl::context(boost::asio::ssl::context::tls_client), options.serverName, nullptr});
    SSL_CTX* context = native->context.native_handle();
    applyFixedPolicy(context);
    useKeyExchangeGroups(context, options.keyExchangeGroups, "tls::ClientOptions");
    if (identity) {
        useIdentity(context, *identity, "tls::ClientOptions identity");
    }
    trustAuthorities(context, authorities, false);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    if (options.resumeSessions) {
        native->sessions = detail::ClientSessionCache::attachTo(context, options.sessionLifetime);
    } else {
        SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    }
    return std::shared_ptr<const ClientContext>(new ClientContext(std::move(native)));
}

} // namespace tls
} // namespace networking
