/*
 * Keeps the row name and command-line key of each peer pair in one table, which serves lookups by
 * enumerator, lookups by key and the list of all pairs.
 */
#include "BytesPeers.hpp"

#include <stdexcept>

namespace bench {
namespace {

struct Names
{
    BytesPeers peers;
    const char* name;
    const char* key;
};

// A new enumerator needs an entry here, or name() and key() throw std::logic_error for it. The
// order of entries is the order allBytesPeers() returns.
const Names NAMES[] = {
    {BytesPeers::raw, "raw framed pair (thread per connection)", "raw"},
    {BytesPeers::clientServer, "Client, Server N=64", "client"},
    {BytesPeers::clientDefaultServer, "Client, Server N=1 (the default)", "default"},
    {BytesPeers::clientReusePort, "Client, 4 Servers reusePort N=64", "reuse-port"},
    {BytesPeers::rawTls, "raw framed TLS pair (thread per connection)", "raw-tls"},
    {BytesPeers::clientServerTls, "Client, Server N=64, TLS", "client-tls"},
};

const Names& namesOf(BytesPeers peers)
{
    for (const auto& names : NAMES) {
        if (names.peers == peers) {
            return names;
        }
    }
    throw std::logic_error("byte-message peers without a name");
}

} // namespace

const char* name(BytesPeers peers)
{
    return namesOf(peers).name;
}

const char* key(BytesPeers peers)
{
    return namesOf(peers).key;
}

BytesPeers bytesPeersKeyed(const std::string& key)
{
    for (const auto& names : NAMES) {
        // The std::string on the left makes this compare characters, not pointers; the match is
        // exact, including case.
        if (key == names.key) {
            return names.peers;
        }
    }
    throw std::invalid_argument("--bytes-peers: no peers " + key);
}

const std::vector<BytesPeers>& allBytesPeers()
{
    // Built once, on the first call, so the returned reference stays valid for later callers.
    static const std::vector<BytesPeers> all = [] {
        std::vector<BytesPeers> peers;
        for (const auto& names : NAMES) {
            peers.push_back(names.peers);
        }
        return peers;
    }();
    return all;
}

} // namespace bench
