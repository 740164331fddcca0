/*
 * Sets up single OpenSSL connections and reads what is known about the peer. A client's connection
 * is told which host name or address the certificate must match; this has to happen before the
 * handshake, which does the check. Afterwards the peer's certificate can be turned into plain
 * strings, provided that its verification succeeded. Failed setup calls become exceptions that
 * carry OpenSSL's oldest queued error.
 */
#include <networking/detail/tls/OpenSslHandles.hpp>
#include <networking/detail/tls/TlsConnection.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <stdexcept>

namespace networking {
namespace detail {
namespace {

// As Asio reports a failing OpenSSL call: the oldest queued error.
void throwIfFailed(int result, const char* what)
{
    // Only 1 counts as success, so a caller that already knows of a failure passes 0 to get the
    // throw.
    if (result != 1) {
        const boost::system::error_code code(static_cast<int>(ERR_get_error()), boost::asio::error::get_ssl_category());
        // ERR_get_error() took just the oldest entry; the rest could otherwise be blamed on a
        // later OpenSSL call of this thread.
        ERR_clear_error();
        throw boost::system::system_error(code, what);
    }
}

std::string text(const ASN1_STRING* string)
{
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, string);
    if (length < 0) {
        ERR_clear_error();
        return {};
    }
    // Built from the length, so a zero byte inside the value does not cut the text short.
    std::string result(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return result;
}

std::string oneLine(const X509_NAME* name)
{
    BioHandle bio(BIO_new(BIO_s_mem()));
    if (!bio) {
        throw std::bad_alloc();
    }
    // RFC 2253 with UTF-8 left as it is rather than escaped byte by byte.
    X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    // The data still belongs to the BIO and has no terminating zero, hence the copy by length.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// The last commonName: the most specific one where a name has several.
std::string commonName(const X509_NAME* name)
{
    int index = -1;
    // Each search resumes after the index it is given, and -1 starts at the first entry: with
    // commonNames at 1 and 3, index ends as 3.
    for (int next = X509_NAME_get_index_by_NID(name, NID_commonName, -1); next >= 0;
         next = X509_NAME_get_index_by_NID(name, NID_commonName, next)) {
        index = next;
    }
    if (index < 0) {
        return {};
    }
    return text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
}

std::string ipText(const ASN1_OCTET_STRING* bytes)
{
    const unsigned char* data = ASN1_STRING_get0_data(bytes);
    const int length = ASN1_STRING_length(bytes);
    if (length == 4) {
        boost::asio::ip::address_v4::bytes_type v4;
        std::copy(data, data + 4, v4.begin());
        return boost::asio::ip::address_v4(v4).to_string();
    }
    if (length == 16) {
        boost::asio::ip::address_v6::bytes_type v6;
        std::copy(data, data + 16, v6.begin());
        return boost::asio::ip::address_v6(v6).to_string();
    }
    return {}; // malformed: not an address
}

std::string hex(const unsigned char* bytes, unsigned int length)
{
    static const char digits[] = "0123456789abcdef";
    std::string result;
    result.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        result += digits[bytes[i] >> 4];
        result += digits[bytes[i] & 0xf];
    }
    return result;
}

} // namespace

SslHandle newTlsConnection(SSL_CTX* context)
{
    SslHandle ssl(SSL_new(context));
    if (!ssl) {
        throwIfFailed(0, "TLS: new connection");
    }
    // The modes Asio's engine sets.
    SSL_set_mode(ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                SSL_MODE_RELEASE_BUFFERS);
    return ssl;
}

void prepareClientSide(SSL* ssl, const std::string& serverName)
{
    // OpenSSL takes an empty host name as no name check at all, so it must not get as far as
    // SSL_set1_host().
    if (serverName.empty()) {
        throw std::invalid_argument("TLS client: no server name or address to check the certificate against");
    }
    boost::system::error_code notAnAddress;
    // A scope id ("fe80::1%eth0") names the local interface, not the server.
    const auto withoutScope = serverName.substr(0, serverName.find('%'));
    // A parse error is no failure here: it means that serverName is a host name. "fe80::1%eth0" is
    // parsed as fe80::1 and checked by its 16 bytes.
    const auto address = boost::asio::ip::make_address(withoutScope, notAnAddress);
    X509_VERIFY_PARAM* checks = SSL_get0_param(ssl);
    if (!notAnAddress) {
        if (address.is_v4()) {
            const auto bytes = address.to_v4().to_bytes();
            throwIfFailed(X509_VERIFY_PARAM_set1_ip(checks, bytes.data(), bytes.size()), "TLS client: address check");
        } else {
            const auto bytes = address.to_v6().to_bytes();
            throwIfFailed(X509_VERIFY_PARAM_set1_ip(checks, bytes.data(), bytes.size()), "TLS client: address check");
        }
        return;
    }
    // SNI carries host names only (RFC 6066), never addresses.
    throwIfFailed(static_cast<int>(SSL_set_tlsext_host_name(ssl, serverName.c_str())), "TLS client: server name");
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    throwIfFailed(SSL_set1_host(ssl, serverName.c_str()), "TLS client: host name check");
}

std::optional<tls::PeerCertificate> verifiedPeerCertificate(const SSL* ssl)
{
    const X509* certificate = SSL_get0_peer_certificate(ssl);
    // The verify result is X509_V_OK as well when the peer sent no certificate, so the null check
    // is needed too.
    if (!certificate || SSL_get_verify_result(ssl) != X509_V_OK) {
        return std::nullopt;
    }
    return describeCertificate(certificate);
}

tls::PeerCertificate describeCertificate(const X509* certificate)
{
    tls::PeerCertificate description;
    const X509_NAME* subject = X509_get_subject_name(certificate);
    description.subject = oneLine(subject);
    description.commonName = commonName(subject);

    // Null when the certificate has no such extension; the loop then ends at once and both lists
    // stay empty.
    GeneralNamesHandle names(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
        if (name->type == GEN_DNS) {
            description.dnsNames.push_back(text(name->d.dNSName));
        } else if (name->type == GEN_IPADD) {
            auto address = ipText(name->d.iPAddress);
            if (!address.empty()) {
                description.ipAddresses.push_back(std::move(address));
            }
        }
    }

    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha256(), digest.data(), &length) != 1) {
        throwIfFailed(0, "TLS: certificate fingerprint");
    }
    description.sha256Fingerprint = hex(digest.data(), length);
    return description;
}

void sendCloseNotifyNow(SSL* ssl) noexcept
{
    // SSL_shutdown() fails during a handshake; after it, one call sends close_notify without
    // waiting for the peer's.
    if (ssl && SSL_is_init_finished(ssl)) {
        SSL_shutdown(ssl);
        ERR_clear_error();
    }
}

bool holdsUnreadBytes(const SSL* ssl) noexcept
{
    // Also true for bytes taken from the socket but not yet processed, which waiting on the socket
    // would miss; it does not promise application data.
    return SSL_has_pending(ssl) == 1;
}

} // namespace detail
} // namespace networking
