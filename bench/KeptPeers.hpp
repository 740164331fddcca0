#ifndef NETWORKING_BENCH_KEPTPEERS_HPP
#define NETWORKING_BENCH_KEPTPEERS_HPP

// The peer pairs of the kept-connection section, by the names its rows and
// its command line give them.

#include <string>
#include <vector>

namespace bench {

/// The peer pairs of the section, in the order of its rows within a group.
enum class KeptPeers
{
    rawKept,             // raw kept callers, a thread per connection: the plaintext anchor
    rawKeptEpoll,        // raw kept callers, the one-thread epoll server
    rawKeptEpollFour,    // raw kept callers, KEPT_LOOPS epoll servers sharing one port
    rawPerCall,          // raw caller, raw sequential server, a new connection per call
    rawKeptServerKept,   // raw kept callers -> Server N=64 (kept): the server alone
    rawKeptFourServersKept, // raw kept callers -> KEPT_LOOPS Servers N=64 (kept) sharing one port
    clientServerKept,    // Client (kept) -> Server N=64 (kept)
    clientServerPerCall, // Client -> Server N=64, a new connection per call
    asyncCallKept,       // asyncCall, K in flight from one thread, kept -> Server N=64 (kept)
    reusePortKept,       // Client (kept) -> KEPT_LOOPS Servers N=64 (kept) sharing one port
    rawTlsKept,          // raw kept TLS callers, a thread per connection: the TLS anchor
    rawTlsPerCall,       // the raw TLS pair, a full handshake per call
    rawTlsKeptServerKept,   // raw kept TLS callers -> Server N=64 (kept), over TLS
    clientServerTlsKept,    // Client (kept) -> Server N=64 (kept), over TLS
    clientServerTlsPerCall, // Client -> Server N=64 over TLS, a full handshake per call
};

/// The row's name.
const char* name(KeptPeers peers);

/// The name --kept-peers knows it by.
const char* key(KeptPeers peers);

/// Throws std::invalid_argument for a name that is none of key()'s.
KeptPeers keptPeersKeyed(const std::string& key);

const std::vector<KeptPeers>& allKeptPeers();

} // namespace bench

#endif
