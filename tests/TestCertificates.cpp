/*
 * Builds X.509 certificates in memory and hands them out as PEM text. An authority signs itself
 * when constructed, then signs a leaf with a new key on each issue(); both start from
 * newCertificate(), gain extensions and are signed last, since a signature covers what came before
 * it. TestCertificates::get() runs this once for a shared set, with leaves that differ in
 * validity, names or issuer. TemporaryPemFiles puts one identity on disk for code that reads
 * paths. Failures are thrown as std::runtime_error.
 */
#include "TestCertificates.hpp"

#include <networking/detail/tls/OpenSslHandles.hpp>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace testsupport {

using networking::detail::BioHandle;
using networking::detail::PrivateKeyHandle;
using networking::detail::X509Handle;

namespace {

void check(int result, const char* what)
{
    // OpenSSL returns 0 or a negative number on failure; the bool results passed here become 0 or
    // 1.
    if (result <= 0) {
        char reason[256];
        ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
        // Drops whatever else is queued, so that a later failure does not report a stale reason.
        ERR_clear_error();
        throw std::runtime_error(std::string("test certificates: ") + what + ": " + reason);
    }
}

// Passes the pointer through without owning it: the caller wraps or frees it.
template <typename T> T* checked(T* made, const char* what)
{
    check(made != nullptr, what);
    return made;
}

PrivateKeyHandle newKey()
{
    return PrivateKeyHandle(checked(EVP_EC_gen("P-256"), "EC key"));
}

std::string pemOf(const X509* certificate)
{
    BioHandle bio(checked(BIO_new(BIO_s_mem()), "BIO"));
    check(PEM_write_bio_X509(bio.get(), certificate), "certificate PEM");
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    // The bytes belong to the BIO and carry no terminator, so they are copied by length before the
    // BIO is freed.
    return std::string(data, static_cast<std::size_t>(length));
}

std::string pemOf(EVP_PKEY* key)
{
    BioHandle bio(checked(BIO_new(BIO_s_mem()), "BIO"));
    // No cipher is given, so the key is written unencrypted and needs no passphrase.
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr), "key PEM");
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value)
{
    X509V3_CTX context;
    // The context is where "hash" finds the subject's public key and "keyid:always" finds the
    // issuer's key identifier.
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = checked(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()), "extension");
    const int added = X509_add_ext(certificate, extension, -1);
    // X509_add_ext stores a copy. Ours is freed before the result is checked, because check() may
    // throw.
    X509_EXTENSION_free(extension);
    check(added, "adding an extension");
}

// The result has no issuer and no signature yet; the caller adds both. The validity bounds are
// seconds from now, negative for the past.
X509Handle newCertificate(const std::string& commonName, EVP_PKEY* key, long validFrom, long validUntil)
{
    X509Handle certificate(checked(X509_new(), "certificate"));
    check(X509_set_version(certificate.get(), 2), "version"); // v3
    unsigned char serial[8];
    check(RAND_bytes(serial, sizeof serial), "serial");
    // BN_bin2bn reads the first byte as the most significant: 0xF3 becomes 0x73, which leaves 63
    // random bits.
    serial[0] &= 0x7f; // positive
    BIGNUM* number = checked(BN_bin2bn(serial, sizeof serial, nullptr), "serial");
    const bool serialSet = BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get())) != nullptr;
    BN_free(number);
    check(serialSet, "serial");
    check(X509_gmtime_adj(X509_getm_notBefore(certificate.get()), validFrom) != nullptr, "not before");
    check(X509_gmtime_adj(X509_getm_notAfter(certificate.get()), validUntil) != nullptr, "not after");
    // This points into the certificate, so entries added to it need no setter afterwards.
    X509_NAME* name = X509_get_subject_name(certificate.get());
    check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>("networking tests"), -1, -1, 0),
          "organisation");
    if (!commonName.empty()) {
        check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0),
              "common name");
    }
    check(X509_set_pubkey(certificate.get(), key), "public key");
    return certificate;
}

std::string joinedAltNames(const LeafSpec& leafSpec)
{
    std::string names;
    for (const auto& dns : leafSpec.dnsNames) {
        names += (names.empty() ? "DNS:" : ",DNS:") + dns;
    }
    for (const auto& ip : leafSpec.ipAddresses) {
        names += (names.empty() ? "IP:" : ",IP:") + ip;
    }
    return names;
}

} // namespace

struct TestAuthority::Keys
{
    PrivateKeyHandle key;
    X509Handle certificate;
};

TestAuthority::TestAuthority(const std::string& commonName) : keys(std::make_unique<Keys>())
{
    keys->key = newKey();
    // Valid from an hour ago for 60 days, which outlasts a leaf's default 30.
    keys->certificate = newCertificate(commonName, keys->key.get(), -3600, 60L * 24 * 3600);
    X509* certificate = keys->certificate.get();
    check(X509_set_issuer_name(certificate, X509_get_subject_name(certificate)), "issuer");
    addExtension(certificate, certificate, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(certificate, certificate, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Needed before any issue(): the leaves' authority key identifier is taken from this one.
    addExtension(certificate, certificate, NID_subject_key_identifier, "hash");
    check(X509_sign(certificate, keys->key.get(), EVP_sha256()), "signing the authority");
    pem = pemOf(certificate);
}

// Defaulted here, where Keys is complete, as unique_ptr needs to delete it. A moved-from authority
// holds no keys and must not issue.
TestAuthority::~TestAuthority() = default;
TestAuthority::TestAuthority(TestAuthority&&) noexcept = default;
TestAuthority& TestAuthority::operator=(TestAuthority&&) noexcept = default;

networking::tls::Identity TestAuthority::issue(const LeafSpec& leafSpec) const
{
    auto key = newKey();
    auto leaf = newCertificate(leafSpec.commonName, key.get(), leafSpec.validFromSeconds, leafSpec.validUntilSeconds);
    X509* issuer = keys->certificate.get();
    // Must equal the authority's subject, by which a verifier finds the issuer.
    check(X509_set_issuer_name(leaf.get(), X509_get_subject_name(issuer)), "issuer");
    addExtension(leaf.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(leaf.get(), issuer, NID_key_usage, "critical,digitalSignature");
    addExtension(leaf.get(), issuer, NID_ext_key_usage, "serverAuth,clientAuth");
    addExtension(leaf.get(), issuer, NID_subject_key_identifier, "hash");
    addExtension(leaf.get(), issuer, NID_authority_key_identifier, "keyid:always");
    const auto altNames = joinedAltNames(leafSpec);
    // A leaf without names, such as the test client, gets no such extension.
    if (!altNames.empty()) {
        addExtension(leaf.get(), issuer, NID_subject_alt_name, altNames);
    }
    // Signed with the authority's key; the leaf's own key only goes into the identity returned.
    check(X509_sign(leaf.get(), keys->key.get(), EVP_sha256()), "signing a leaf");
    return networking::tls::Identity{pemOf(leaf.get()), pemOf(key.get())};
}

const TestCertificates& TestCertificates::get()
{
    // Initialised on the first call, with other threads waiting; if making them throws, the next
    // call tries again. The authorities are local to the lambda, so their keys are gone once it
    // returns.
    static const TestCertificates certificates = [] {
        const TestAuthority authority("networking test authority");
        const TestAuthority other("another test authority");
        const auto serverLike = [](long from, long until) {
            return LeafSpec{"localhost", {"localhost"}, {"127.0.0.1", "::1"}, from, until};
        };
        const long day = 24 * 3600;
        TestCertificates made;
        made.authorityPem = authority.certificatePem();
        made.otherAuthorityPem = other.certificatePem();
        made.server = authority.issue(serverLike(-3600, 30 * day));
        made.client = authority.issue(LeafSpec{"test client", {}, {}});
        // From 48 to 24 hours ago, so the window is already closed.
        made.expired = authority.issue(serverLike(-2 * day, -day));
        made.notYetValid = authority.issue(serverLike(day, 2 * day));
        made.otherName = authority.issue(LeafSpec{"other.example", {"other.example"}, {}});
        made.otherAuthority = other.issue(serverLike(-3600, 30 * day));
        return made;
    }();
    return certificates;
}

namespace {

void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
    // Flushing first brings out errors of the buffered write; a file that did not open fails here
    // too.
    if (!file.flush()) {
        throw std::runtime_error("test certificates: cannot write " + path);
    }
}

} // namespace

TemporaryPemFiles::TemporaryPemFiles(const networking::tls::Identity& identity)
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/networking-tls-XXXXXX";
    // mkdtemp replaces the X's in place, so the pattern must be writable and afterwards holds the
    // real name.
    if (!::mkdtemp(pattern.data())) {
        throw std::runtime_error("test certificates: cannot make a temporary directory");
    }
    dir = pattern;
    chainFile = dir + "/chain.pem";
    keyFile = dir + "/key.pem";
    writeFile(chainFile, identity.certificateChainPem);
    writeFile(keyFile, identity.privateKeyPem);
}

TemporaryPemFiles::~TemporaryPemFiles()
{
    // The files go first, since rmdir removes only an empty directory.
    std::remove(chainFile.c_str());
    std::remove(keyFile.c_str());
    ::rmdir(dir.c_str());
}

} // namespace testsupport
