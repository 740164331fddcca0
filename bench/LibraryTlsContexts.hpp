#ifndef NETWORKING_BENCH_LIBRARYTLSCONTEXTS_HPP
#define NETWORKING_BENCH_LIBRARYTLSCONTEXTS_HPP

// The library's TLS contexts, made from the certificates the raw TLS pair
// uses (TestCertificates), with the same demands: the server requires a client
// certificate, the client checks the address it calls against the server's.

#include <networking/Tls.hpp>

#include <memory>

namespace bench {

/// A new context each time: a run's server has its own (and so its own
/// session ticket keys), as a freshly started server does. Its handshakes
/// are counted (HandshakeCounter).
std::shared_ptr<const networking::tls::ServerContext> makeLibraryServerContext();

/// A new context each time, shared by a run's callers as they would share
/// one in a program; `resume`: its ClientOptions::resumeSessions.
std::shared_ptr<const networking::tls::ClientContext> makeLibraryClientContext(bool resume);

} // namespace bench

#endif
