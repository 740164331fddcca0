// TLS contexts: what create() refuses and why, the fixed policy every context
// carries, and what is read from a certificate.
#include "TestCertificates.hpp"

#include <networking/Tls.hpp>
#include <networking/detail/tls/OpenSslHandles.hpp>
#include <networking/detail/tls/TlsConnection.hpp>

#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

namespace {

namespace tls = networking::tls;
using testsupport::TestCertificates;

const TestCertificates& certificates()
{
    return TestCertificates::get();
}

// The accepted baseline: a server identity, the authority for client certificates, and clients
// required to have one. The refusal cases start from it, so what they change is what gets refused.
tls::ServerOptions goodServer()
{
    return tls::ServerOptions{certificates().server, certificates().authorityPem, true};
}

// The client counterpart, with an identity of its own. Cases that edit `identity` through -> rely
// on it being set here.
tls::ClientOptions goodClient()
{
    return tls::ClientOptions{certificates().authorityPem, certificates().client, ""};
}

// A PEM block whose base64 body is broken: it starts as a certificate, but
// does not decode as one.
std::string brokenCertificatePem()
{
    return "-----BEGIN CERTIFICATE-----\nMIIB!!notbase64!!\n-----END CERTIFICATE-----\n";
}

// One refused set of options. `create` is a function so that the throwing call happens inside the
// test body and not while the parameter list is being built.
struct RefusedOptions
{
    const char* name;
    std::function<void()> create;
    const char* reason; // a part of what() that says why
};

class CreateRefuses : public testing::TestWithParam<RefusedOptions>
{};

// Only std::invalid_argument is caught; another exception type escapes and fails the test. The
// reason is searched for as a part of the message, so a row may name just the piece that matters
// to it.
TEST_P(CreateRefuses, WithInvalidArgumentSayingWhy)
{
    try {
        GetParam().create();
        FAIL() << "create() accepted the options";
    } catch (const std::invalid_argument& error) {
        EXPECT_NE(std::string(error.what()).find(GetParam().reason), std::string::npos) << error.what();
    }
}

// Edits a fresh copy of the baseline, so no change leaks from one case into the next.
tls::ServerOptions serverWith(const std::function<void(tls::ServerOptions&)>& change)
{
    auto options = goodServer();
    change(options);
    return options;
}

tls::ClientOptions clientWith(const std::function<void(tls::ClientOptions&)>& change)
{
    auto options = goodClient();
    change(options);
    return options;
}

// Drops the context it gets: for these cases only the throw counts.
void server(const tls::ServerOptions& options)
{
    tls::ServerContext::create(options);
}

void client(const tls::ClientOptions& options)
{
    tls::ClientContext::create(options);
}

// The expected texts also tell server from client options where they carry that prefix. In the
// group rows one unknown name is enough to refuse the whole list, even beside X25519. The last
// argument names each test after its row, so row names must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Options, CreateRefuses,
    testing::Values(
        RefusedOptions{"ServerChainNotPem",
                       [] { server(serverWith([](auto& o) { o.identity.certificateChainPem = "not PEM"; })); },
                       "certificate chain holds no PEM certificate"},
        RefusedOptions{"ServerChainEmpty",
                       [] { server(serverWith([](auto& o) { o.identity.certificateChainPem.clear(); })); },
                       "certificate chain holds no PEM certificate"},
        RefusedOptions{"ServerChainBrokenBlock",
                       [] { server(serverWith([](auto& o) { o.identity.certificateChainPem = brokenCertificatePem(); })); },
                       "certificate chain does not parse as PEM certificates"},
        RefusedOptions{"ServerKeyNotPem",
                       [] { server(serverWith([](auto& o) { o.identity.privateKeyPem = "not a key"; })); },
                       "private key does not parse"},
        RefusedOptions{"ServerKeyOfAnotherCertificate",
                       [] {
                           // This key parses well and belongs to a real certificate, just not to
                           // this one, so only the comparison of key and certificate can refuse
                           // it.
                           server(serverWith([](auto& o) { o.identity.privateKeyPem = certificates().client.privateKeyPem; }));
                       },
                       "private key does not belong to the first certificate"},
        RefusedOptions{"ServerRequiringClientsWithoutAuthorities",
                       [] { server(serverWith([](auto& o) { o.trustedAuthoritiesPem.clear(); })); },
                       "trustedAuthoritiesPem is empty"},
        RefusedOptions{"ServerAuthoritiesNotPem",
                       [] { server(serverWith([](auto& o) { o.trustedAuthoritiesPem = "nothing"; })); },
                       "trustedAuthoritiesPem holds no PEM certificate"},
        RefusedOptions{"ServerAuthoritiesBroken",
                       [] {
                           server(serverWith([](auto& o) {
                               // Clients need no certificate here, yet broken authorities are
                               // still refused: text that is given has to parse, whether or not
                               // the option that depends on it is on.
                               o.requireClientCertificate = false;
                               o.trustedAuthoritiesPem = brokenCertificatePem();
                           }));
                       },
                       "trustedAuthoritiesPem does not parse"},
        RefusedOptions{"ClientWithoutAuthorities",
                       [] { client(clientWith([](auto& o) { o.trustedAuthoritiesPem.clear(); })); },
                       "tls::ClientOptions: trustedAuthoritiesPem is empty"},
        RefusedOptions{"ClientAuthoritiesNotPem",
                       [] { client(clientWith([](auto& o) { o.trustedAuthoritiesPem = "nothing"; })); },
                       "trustedAuthoritiesPem holds no PEM certificate"},
        RefusedOptions{"ClientKeyOfAnotherCertificate",
                       [] {
                           // Swaps in the server's key, the mirror image of the server case above.
                           client(clientWith([](auto& o) { o.identity->privateKeyPem = certificates().server.privateKeyPem; }));
                       },
                       "tls::ClientOptions identity: the private key does not belong"},
        RefusedOptions{"ClientChainNotPem",
                       [] { client(clientWith([](auto& o) { o.identity->certificateChainPem = "x"; })); },
                       "tls::ClientOptions identity: the certificate chain holds no PEM certificate"},
        RefusedOptions{"ServerLifetimeZero",
                       [] { server(serverWith([](auto& o) { o.sessionLifetime = std::chrono::seconds(0); })); },
                       "tls::ServerOptions: sessionLifetime is 0 s; it must be from 1 s to 604800 s"},
        RefusedOptions{"ServerLifetimeNegative",
                       [] { server(serverWith([](auto& o) { o.sessionLifetime = std::chrono::seconds(-5); })); },
                       "tls::ServerOptions: sessionLifetime is -5 s"},
        RefusedOptions{"ServerLifetimeAboveAWeek",
                       [] {
                           server(serverWith([](auto& o) {
                               // One second past the upper bound: 7 days are 604800 s, so the
                               // message must show 604801 s. The bound itself is accepted, as the
                               // SessionLifetime test shows.
                               o.sessionLifetime = tls::MAX_SESSION_LIFETIME + std::chrono::seconds(1);
                           }));
                       },
                       "tls::ServerOptions: sessionLifetime is 604801 s"},
        RefusedOptions{"ClientLifetimeZero",
                       [] { client(clientWith([](auto& o) { o.sessionLifetime = std::chrono::seconds(0); })); },
                       "tls::ClientOptions: sessionLifetime is 0 s; it must be from 1 s to 604800 s"},
        RefusedOptions{"ClientLifetimeAboveAWeek",
                       [] {
                           client(clientWith([](auto& o) {
                               o.sessionLifetime = tls::MAX_SESSION_LIFETIME + std::chrono::seconds(1);
                           }));
                       },
                       "tls::ClientOptions: sessionLifetime is 604801 s"},
        RefusedOptions{"ServerGroupsUnknown",
                       [] { server(serverWith([](auto& o) { o.keyExchangeGroups = "X25519:NoSuchGroup"; })); },
                       "tls::ServerOptions: OpenSSL does not take keyExchangeGroups \"X25519:NoSuchGroup\""},
        RefusedOptions{"ClientGroupsUnknown",
                       [] { client(clientWith([](auto& o) { o.keyExchangeGroups = "NoSuchGroup"; })); },
                       "tls::ClientOptions: OpenSSL does not take keyExchangeGroups \"NoSuchGroup\""}),
    [](const auto& info) { return std::string(info.param.name); });

// What no option changes: versions, renegotiation, compression, early data.
void expectFixedPolicy(SSL_CTX* context)
{
    EXPECT_EQ(SSL_CTX_get_min_proto_version(context), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(context), TLS1_3_VERSION);
    const auto options = SSL_CTX_get_options(context);
    // The options are a bit mask, so each flag is tested on its own and other bits may be set.
    // This flag matters for TLS 1.2; TLS 1.3 has no renegotiation.
    EXPECT_NE(options & SSL_OP_NO_RENEGOTIATION, 0u);
    EXPECT_NE(options & SSL_OP_NO_COMPRESSION, 0u);
    // Two separate limits: the first is what a server offers in its session tickets, the second
    // how much early data it takes. Both must be zero for early data to be off.
    EXPECT_EQ(SSL_CTX_get_max_early_data(context), 0u);
    EXPECT_EQ(SSL_CTX_get_recv_max_early_data(context), 0u);
}

// What the server is told and the OpenSSL verify mode that must follow. The fourth combination,
// clients required but no authorities, has no row because create() refuses it.
struct ServerVerification
{
    const char* name;
    bool requireClientCertificate;
    bool authorities;
    int verifyMode;
};

class ServerContextVerifies : public testing::TestWithParam<ServerVerification>
{};

TEST_P(ServerContextVerifies, ClientsAsTheOptionsSay)
{
    auto options = goodServer();
    options.requireClientCertificate = GetParam().requireClientCertificate;
    // Clearing goes with requireClientCertificate being false in the rows that do it; otherwise
    // create() would throw before a mode could be read.
    if (!GetParam().authorities) {
        options.trustedAuthoritiesPem.clear();
    }
    const auto context = tls::ServerContext::create(options);
    // ASSERT, not EXPECT, because the calls below would use the null handle.
    ASSERT_NE(context->nativeHandle(), nullptr);
    // Compared as a whole, so a missing or extra flag fails: required is PEER with
    // FAIL_IF_NO_PEER_CERT, 1 | 2 = 3, while optional is PEER alone, 1.
    EXPECT_EQ(SSL_CTX_get_verify_mode(context->nativeHandle()), GetParam().verifyMode);
    expectFixedPolicy(context->nativeHandle());
}

// With SSL_VERIFY_PEER alone the client is asked for a certificate and one it sends is verified,
// but a client that sends none may still connect.
INSTANTIATE_TEST_SUITE_P(
    Modes, ServerContextVerifies,
    testing::Values(ServerVerification{"Required", true, true, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT},
                    ServerVerification{"OptionalWithAuthorities", false, true, SSL_VERIFY_PEER},
                    ServerVerification{"NotAskedWithoutAuthorities", false, false, SSL_VERIFY_NONE}),
    [](const auto& info) { return std::string(info.param.name); });

// The verify mode must not depend on whether the client has a certificate to show; that only
// decides whether one is loaded into the context.
TEST(ClientContext, AlwaysVerifiesTheServerWithOrWithoutOwnCertificate)
{
    for (const bool withIdentity : {true, false}) {
        auto options = goodClient();
        if (!withIdentity) {
            options.identity.reset();
        }
        const auto context = tls::ClientContext::create(options);
        EXPECT_EQ(SSL_CTX_get_verify_mode(context->nativeHandle()), SSL_VERIFY_PEER);
        // The certificate pointer is null when none was loaded, so this must be true exactly in
        // the round with an identity.
        EXPECT_EQ(SSL_CTX_get0_certificate(context->nativeHandle()) != nullptr, withIdentity);
        expectFixedPolicy(context->nativeHandle());
    }
}

TEST(Identity, FromFilesReadsBothFiles)
{
    const testsupport::TemporaryPemFiles files(certificates().server);
    const auto identity = tls::Identity::fromFiles(files.certificateChainFile(), files.privateKeyFile());
    EXPECT_EQ(identity.certificateChainPem, certificates().server.certificateChainPem);
    EXPECT_EQ(identity.privateKeyPem, certificates().server.privateKeyPem);
    // Beyond equal text, the identity that was read has to work: its chain and key are parsed and
    // matched here.
    EXPECT_NO_THROW(tls::ServerContext::create(tls::ServerOptions{identity, certificates().authorityPem, true}));
}

TEST(Identity, FromFilesNamesTheFileItCannotRead)
{
    const testsupport::TemporaryPemFiles files(certificates().server);
    const auto missing = files.directory() + "/missing.pem";
    // `named` is the path the message must contain. The first two rows break one file at a time,
    // so naming the wrong one of the pair is noticed.
    const struct
    {
        std::string chain, key, named;
    } cases[] = {{missing, files.privateKeyFile(), missing},
                 {files.certificateChainFile(), missing, missing},
                 {files.directory(), files.privateKeyFile(), files.directory()}}; // a directory is not a file
    for (const auto& unreadable : cases) {
        // A file that cannot be read gives std::runtime_error, not the std::invalid_argument of
        // bad options, which is a logic_error and would not be caught here. ADD_FAILURE lets the
        // remaining rows run.
        try {
            tls::Identity::fromFiles(unreadable.chain, unreadable.key);
            ADD_FAILURE() << "read " << unreadable.named;
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(unreadable.named), std::string::npos) << error.what();
        }
    }
}

TEST(SessionLifetime, BothBoundsAreTakenAndBecomeTheServersSessionTimeout)
{
    // The shortest and the longest lifetime, 1 s and 604800 s. Together with the refused 0 s and
    // 604801 s they pin both ends of the range as inclusive.
    for (const auto lifetime : {std::chrono::seconds(1), tls::MAX_SESSION_LIFETIME}) {
        auto serverOptions = goodServer();
        serverOptions.sessionLifetime = lifetime;
        const auto context = tls::ServerContext::create(serverOptions);
        EXPECT_EQ(SSL_CTX_get_timeout(context->nativeHandle()), lifetime.count());
        auto clientOptions = goodClient();
        clientOptions.sessionLifetime = lifetime;
        // For the client only acceptance is checked, not the timeout of its context.
        EXPECT_NO_THROW(tls::ClientContext::create(clientOptions));
    }
    // Without a lifetime set, the server's timeout is 7200 s, two hours. The temporary context
    // lives until the end of this full expression, so its handle is still valid when read.
    EXPECT_EQ(SSL_CTX_get_timeout(tls::ServerContext::create(goodServer())->nativeHandle()), 7200);
}

TEST(TrustedAuthorities, FromFileReadsEveryCertificateOfTheFile)
{
    // Two PEM certificates back to back. The text must come back unchanged, so a reader that stops
    // after the first block fails.
    const auto both = certificates().authorityPem + certificates().otherAuthorityPem;
    // Only the chain file is used; the helper writes an identity, and the authorities take the
    // chain's place.
    const testsupport::TemporaryPemFiles files(tls::Identity{both, ""});
    EXPECT_EQ(tls::trustedAuthoritiesFromFile(files.certificateChainFile()), both);
    auto options = goodClient();
    options.trustedAuthoritiesPem = tls::trustedAuthoritiesFromFile(files.certificateChainFile());
    EXPECT_NO_THROW(tls::ClientContext::create(options));
}

TEST(TrustedAuthorities, FromFileNamesTheFileAndWhatIsWrongWithIt)
{
    const testsupport::TemporaryPemFiles notPem(tls::Identity{"no certificate here\n", ""});
    const testsupport::TemporaryPemFiles broken(tls::Identity{brokenCertificatePem(), ""});
    const auto missing = notPem.directory() + "/missing.pem";
    // Each row gives the start of the message. The system's reason follows the path when the file
    // cannot be read; for readable files the text tells no certificate at all from one that does
    // not parse.
    const struct
    {
        std::string file;
        std::string what;
    } cases[] = {
        {missing, "cannot read the trusted authorities file " + missing + ": No such file or directory"},
        {notPem.directory(), "cannot read the trusted authorities file " + notPem.directory() + ": Is a directory"},
        {notPem.certificateChainFile(),
         "the trusted authorities file " + notPem.certificateChainFile() + " holds no PEM certificate"},
        {broken.certificateChainFile(),
         "the trusted authorities file " + broken.certificateChainFile() + " does not parse as PEM certificates: "},
    };
    for (const auto& unreadable : cases) {
        try {
            tls::trustedAuthoritiesFromFile(unreadable.file);
            ADD_FAILURE() << "read " << unreadable.file;
        } catch (const std::runtime_error& error) {
            // Compares only the beginning, because the parse error goes on after its colon with
            // details that are not fixed here. A message shorter than expected simply compares
            // unequal.
            EXPECT_EQ(std::string(error.what()).substr(0, unreadable.what.size()), unreadable.what);
        }
    }
}

// Reads the first certificate of the text, which for an issued chain is the leaf. The handle is
// empty if nothing parses, so callers assert on it before use.
networking::detail::X509Handle parse(const std::string& pem)
{
    // The BIO reads straight from the string without copying it, so `pem` has to outlive it; here
    // the BIO ends with the function.
    networking::detail::BioHandle bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return networking::detail::X509Handle(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// The digest computed here from the DER encoding, apart from the library's way.
std::string sha256OfDer(X509* certificate)
{
    // Starting from null makes i2d_X509 allocate the buffer itself, which is why it is released
    // with OPENSSL_free below.
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    // A SHA-256 digest has 32 bytes, which become 64 hex digits.
    unsigned char digest[32];
    unsigned int digestLength = 0;
    EVP_Digest(der, static_cast<std::size_t>(length), digest, &digestLength, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    std::string hex;
    // Two digits and the terminating zero. %02x keeps a leading zero, so byte 0x0a gives "0a", and
    // writes lower case, as the fingerprint must.
    char two[3];
    for (unsigned int i = 0; i < digestLength; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

TEST(PeerCertificate, SaysWhatTheCertificateSays)
{
    const testsupport::TestAuthority authority("description authority");
    // The DNS names are deliberately not in alphabetical order, so a description that sorted them
    // would fail. The addresses mix IPv4 and IPv6, and the name has a non-ASCII letter that must
    // come through unescaped.
    const auto identity = authority.issue(testsupport::LeafSpec{
        "Prüfstand 7", {"b.example", "a.example"}, {"10.1.2.3", "2001:db8::5", "127.0.0.1"}});
    const auto certificate = parse(identity.certificateChainPem);
    ASSERT_TRUE(certificate);

    const auto description = networking::detail::describeCertificate(certificate.get());
    EXPECT_EQ(description.subject, "CN=Prüfstand 7,O=networking tests"); // RFC 2253: the last RDN first
    EXPECT_EQ(description.commonName, "Prüfstand 7");
    EXPECT_EQ(description.dnsNames, (std::vector<std::string>{"b.example", "a.example"}));
    EXPECT_EQ(description.ipAddresses, (std::vector<std::string>{"10.1.2.3", "2001:db8::5", "127.0.0.1"}));
    EXPECT_EQ(description.sha256Fingerprint.size(), 64u);
    // Both sides hash the same parsed certificate, so a difference lies in the digest or its
    // formatting, not in the input.
    EXPECT_EQ(description.sha256Fingerprint, sha256OfDer(certificate.get()));
}

// What a certificate lacks is described by empty fields, not by an error. The subject is then the
// organisation alone, with no leftover comma or empty CN.
TEST(PeerCertificate, WithoutCommonNameOrAltNamesHasThemEmpty)
{
    const testsupport::TestAuthority authority("description authority");
    const auto certificate = parse(authority.issue(testsupport::LeafSpec{"", {}, {}}).certificateChainPem);
    ASSERT_TRUE(certificate);
    const auto description = networking::detail::describeCertificate(certificate.get());
    EXPECT_EQ(description.subject, "O=networking tests");
    EXPECT_TRUE(description.commonName.empty());
    EXPECT_TRUE(description.dnsNames.empty());
    EXPECT_TRUE(description.ipAddresses.empty());
}

} // namespace
