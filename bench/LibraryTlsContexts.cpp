#include "LibraryTlsContexts.hpp"

#include "HandshakeCounter.hpp"
#include "RawTlsPeers.hpp"

namespace bench {

std::shared_ptr<const networking::tls::ServerContext> makeLibraryServerContext()
{
    const auto& material = TlsMaterial::get();
    networking::tls::ServerOptions options;
    options.identity = {material.serverChainPem, material.serverKeyPem};
    options.trustedAuthoritiesPem = material.authorityPem;
    options.requireClientCertificate = true;
    auto context = networking::tls::ServerContext::create(options);
    countHandshakes(context->nativeHandle()); // before its first use
    return context;
}

std::shared_ptr<const networking::tls::ClientContext> makeLibraryClientContext(bool resume)
{
    const auto& material = TlsMaterial::get();
    networking::tls::ClientOptions options;
    options.trustedAuthoritiesPem = material.authorityPem;
    options.identity = networking::tls::Identity{material.clientChainPem, material.clientKeyPem};
    options.resumeSessions = resume;
    // No serverName: the client checks the address it is given, 127.0.0.1.
    return networking::tls::ClientContext::create(options);
}

} // namespace bench
