/*
 * Builds the server and client TLS contexts from one set of test certificates. Both sides trust
 * the same authority and present an identity of their own, so each can verify the other.
 */
#include "LibraryTlsContexts.hpp"

#include "HandshakeCounter.hpp"
#include "TestCertificates.hpp"

namespace bench {

std::shared_ptr<const networking::tls::ServerContext> makeLibraryServerContext()
{
    const auto& certificates = testsupport::TestCertificates::get();
    networking::tls::ServerOptions options;
    options.identity = certificates.server;
    options.trustedAuthoritiesPem = certificates.authorityPem;
    // Without this the client's identity would not be demanded, and the handshakes would cost less
    // than the mutual ones meant to be measured.
    options.requireClientCertificate = true;
    auto context = networking::tls::ServerContext::create(options);
    countHandshakes(context->nativeHandle()); // before its first use
    return context;
}

std::shared_ptr<const networking::tls::ClientContext> makeLibraryClientContext(bool resume)
{
    const auto& certificates = testsupport::TestCertificates::get();
    networking::tls::ClientOptions options;
    options.trustedAuthoritiesPem = certificates.authorityPem;
    options.identity = certificates.client;
    options.resumeSessions = resume;
    // No serverName: the client checks the address it is given, 127.0.0.1.
    return networking::tls::ClientContext::create(options);
}

} // namespace bench
