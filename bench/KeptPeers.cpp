/*
 * Maps each kind of kept-connection pairing to its report name and its command-line key through
 * one table. Lookups scan it from the front, by enumerator or by key, and the list of all pairings
 * is built from it too, so the three cannot drift apart.
 */
#include "KeptPeers.hpp"

#include <stdexcept>

namespace bench {
namespace {

struct Names
{
    KeptPeers peers;
    const char* name;
    const char* key;
};

// The row order is the order allKeptPeers returns. An enumerator without a row makes name and key
// throw, and keys must be unique, since the first match wins.
const Names NAMES[] = {
    {KeptPeers::rawKept, "raw kept pair (thread per connection)", "raw"},
    {KeptPeers::rawKeptEpoll, "raw kept callers, one-thread epoll server", "raw-epoll"},
    {KeptPeers::rawKeptEpollFour, "raw kept callers, 4 epoll servers on one port", "raw-epoll-4"},
    {KeptPeers::rawPerCall, "raw pair, a connection per call (sequential server)", "raw-per-call"},
    {KeptPeers::rawKeptServerKept, "raw kept callers -> Server N=64, kept", "raw-server"},
    {KeptPeers::rawKeptFourServersKept, "raw kept callers -> 4 Servers N=64 on one port, kept", "raw-server-4"},
    {KeptPeers::clientServerKept, "Client -> Server N=64, kept", "client"},
    {KeptPeers::clientServerPerCall, "Client -> Server N=64, a connection per call", "client-per-call"},
    {KeptPeers::asyncCallKept, "asyncCall, 16 in flight -> Server N=64, kept", "async"},
    {KeptPeers::reusePortKept, "Client -> 4 Servers N=64 on one port, kept", "client-4"},
    {KeptPeers::rawTlsKept, "raw kept TLS pair (thread per connection)", "raw-tls"},
    {KeptPeers::rawTlsPerCall, "raw TLS pair, a handshake per call", "raw-tls-per-call"},
    {KeptPeers::rawTlsKeptServerKept, "raw kept TLS callers -> Server N=64, kept, TLS", "raw-tls-server"},
    {KeptPeers::clientServerTlsKept, "Client -> Server N=64, kept, TLS", "client-tls"},
    {KeptPeers::clientServerTlsPerCall, "Client -> Server N=64, a handshake per call, TLS", "client-tls-per-call"},
};

const Names& namesOf(KeptPeers peers)
{
    for (const auto& names : NAMES) {
        if (names.peers == peers) {
            return names;
        }
    }
    // A gap in the table is a programming error, unlike an unknown key, which is bad input and
    // throws std::invalid_argument.
    throw std::logic_error("kept-connection peers without a name");
}

} // namespace

const char* name(KeptPeers peers)
{
    return namesOf(peers).name;
}

const char* key(KeptPeers peers)
{
    return namesOf(peers).key;
}

KeptPeers keptPeersKeyed(const std::string& key)
{
    for (const auto& names : NAMES) {
        // Compares the whole text, case included: "raw" finds rawKept and not the longer keys that
        // start with it.
        if (key == names.key) {
            return names.peers;
        }
    }
    throw std::invalid_argument("--kept-peers: no peers " + key);
}

const std::vector<KeptPeers>& allKeptPeers()
{
    // Built on the first call, once even if threads race, and valid until the program ends.
    static const std::vector<KeptPeers> all = [] {
        std::vector<KeptPeers> peers;
        for (const auto& names : NAMES) {
            peers.push_back(names.peers);
        }
        return peers;
    }();
    return all;
}

} // namespace bench
