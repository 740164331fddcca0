#ifndef NETWORKING_BENCH_BYTESPEERS_HPP
#define NETWORKING_BENCH_BYTESPEERS_HPP

// The peer pairs of the byte-message section, by the names its rows and
// its command line give them.

#include <string>
#include <vector>

namespace bench {

/// In the order of the section's rows within a group.
enum class BytesPeers
{
    raw,                 // raw framed client and server: the plaintext anchor
    clientServer,        // Client -> Server N=64
    clientDefaultServer, // Client -> Server N=1, one exchange at a time
    clientReusePort,     // Client -> 4 Servers N=64 sharing one port, a loop each
    rawTls,              // the raw framed pair over TLS, tickets off: the TLS anchor
    clientServerTls,     // Client -> Server N=64, over TLS, every call a full handshake
};

/// The row's name.
const char* name(BytesPeers peers);

/// The name --bytes-peers knows it by: raw, client, default, reuse-port,
/// raw-tls, client-tls.
const char* key(BytesPeers peers);

/// Throws std::invalid_argument for a name that is none of key()'s.
BytesPeers bytesPeersKeyed(const std::string& key);

const std::vector<BytesPeers>& allBytesPeers();

} // namespace bench

#endif
