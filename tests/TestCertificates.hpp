#ifndef NETWORKING_TESTS_TESTCERTIFICATES_HPP
#define NETWORKING_TESTS_TESTCERTIFICATES_HPP

// Certificates made at test time with OpenSSL's API (EC P-256 keys: quick to
// make), so that no key or certificate is kept in the repository.

#include <networking/Tls.hpp>

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

/// What a leaf certificate says; its validity in seconds from now.
struct LeafSpec
{
    std::string commonName; // none when empty
    std::vector<std::string> dnsNames;
    std::vector<std::string> ipAddresses;
    long validFromSeconds = -3600;
    long validUntilSeconds = 30L * 24 * 3600;
};

/// A self-signed certificate authority that issues leaves good for both
/// server and client authentication, so that any of them can stand on
/// either side of a connection.
class TestAuthority
{
public:
    explicit TestAuthority(const std::string& commonName);
    ~TestAuthority();
    TestAuthority(TestAuthority&&) noexcept;
    TestAuthority& operator=(TestAuthority&&) noexcept;

    const std::string& certificatePem() const { return pem; }
    /// A new key and a certificate for it, as an identity (chain: the leaf alone).
    networking::tls::Identity issue(const LeafSpec& leafSpec) const;

private:
    struct Keys;
    std::unique_ptr<Keys> keys;
    std::string pem;
};

/// The certificates the TLS tests share, made once per process.
struct TestCertificates
{
    std::string authorityPem;      // issued everything below but otherAuthority
    std::string otherAuthorityPem; // issued otherAuthority
    networking::tls::Identity server;         // localhost, 127.0.0.1 and ::1
    networking::tls::Identity client;         // CN=test client
    networking::tls::Identity expired;        // as server, but its time has passed
    networking::tls::Identity notYetValid;    // as server, but its time has not come
    networking::tls::Identity otherName;      // other.example only
    networking::tls::Identity otherAuthority; // as server, from another authority

    static const TestCertificates& get();
};

/// An identity written to a temporary directory, removed again on destruction.
class TemporaryPemFiles
{
public:
    explicit TemporaryPemFiles(const networking::tls::Identity& identity);
    ~TemporaryPemFiles();
    TemporaryPemFiles(const TemporaryPemFiles&) = delete;
    TemporaryPemFiles& operator=(const TemporaryPemFiles&) = delete;

    const std::string& directory() const { return dir; }
    const std::string& certificateChainFile() const { return chainFile; }
    const std::string& privateKeyFile() const { return keyFile; }

private:
    std::string dir;
    std::string chainFile;
    std::string keyFile;
};

} // namespace testsupport

#endif
