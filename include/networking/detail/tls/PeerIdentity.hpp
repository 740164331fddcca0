#ifndef NETWORKING_DETAIL_TLS_PEERIDENTITY_HPP
#define NETWORKING_DETAIL_TLS_PEERIDENTITY_HPP

// Who the peer of an exchange's stream is, once its handshake is done. A
// stream that authenticates nobody (plain TCP) says nobody; the TLS stream
// specialises both in TlsStreamTraits.hpp.

#include <networking/Tls.hpp>

#include <optional>

namespace networking {
namespace detail {

/// The verified certificate of the peer of a stream, once its handshake is
/// done: none on a stream that authenticates nobody.
template <typename Stream> struct PeerCertificateOf
{
    static std::optional<tls::PeerCertificate> get(const Stream&) { return std::nullopt; }
};

/// Whether the handshake of a stream, once done, resumed an earlier session:
/// never on a stream without sessions.
template <typename Stream> struct ResumedSessionOf
{
    static bool get(const Stream&) { return false; }
};

} // namespace detail
} // namespace networking

#endif
