#ifndef NETWORKING_TESTS_NETFAULTCERTIFICATES_HPP
#define NETWORKING_TESTS_NETFAULTCERTIFICATES_HPP

// TLS contexts for the fault tests, from certificates made at run time: the
// server host's certificate names its address, so that a client calling
// 198.18.0.1 verifies it as any client would.

#include "NetFaultBed.hpp"
#include "TestCertificates.hpp"

#include <networking/Tls.hpp>

#include <memory>

namespace netfault {

struct TlsContexts
{
    std::shared_ptr<const networking::tls::ServerContext> server; // requires a client certificate
    std::shared_ptr<const networking::tls::ClientContext> client; // with one

    /// Made once per process.
    static const TlsContexts& get()
    {
        static const TlsContexts contexts = [] {
            const testsupport::TestAuthority authority("netfault test authority");
            const auto server = authority.issue({"netfault server", {}, {SERVER_ADDRESS}});
            const auto client = authority.issue({"netfault client", {}, {}});
            return TlsContexts{
                networking::tls::ServerContext::create({server, authority.certificatePem(), true}),
                networking::tls::ClientContext::create({authority.certificatePem(), client, ""})};
        }();
        return contexts;
    }
};

} // namespace netfault

#endif
