#ifndef NETWORKING_BENCH_OPTIONS_HPP
#define NETWORKING_BENCH_OPTIONS_HPP

// The command line of networking-bench.

#include "BytesPeers.hpp"
#include "Configurations.hpp"
#include "KeptPeers.hpp"

#include <networking/Networking.hpp>

#include <chrono>
#include <cstdint>
#include <vector>

namespace bench {

struct Options
{
    bool smoke = false;
    int rounds = 7;
    std::uint64_t calls = 4000;
    std::uint64_t warmup = 400;
    std::uint64_t longCalls = 200000;
    int longCallers = 4;
    int asyncLongInFlight = 64;
    std::vector<int> ks{1, 4, 8, 16};
    std::vector<int> asyncKs{64, 256}; // further Ks for the baseline and the asynchronous ones only
    std::vector<Configuration> configurations = allConfigurations();
    std::vector<networking::WaitPolicy> policies{networking::WaitPolicy::spin,
                                                 networking::WaitPolicy::backoff};
    // The sections to run (--sections), in the report's order.
    bool exchange = true;         // every configuration at every K
    bool concurrentServer = true; // raw callers against overlapping exchanges
    bool longRuns = true;
    bool tls = true; // the raw TLS pair and the configurations over TLS
    bool bytes = true; // messages of any length against raw framed peers, and the memory bound
    bool kept = true;  // kept connections against raw peers that keep theirs, and the long run on them
    bool spread = true; // calls spread over three servers, one stopped
    bool answerLater = true; // request callbacks that answer later
    std::uint64_t tlsCalls = 1000; // per run: each call is a full handshake
    std::uint64_t tlsWarmup = 50;
    std::vector<int> tlsKs{1, 4, 16};
    std::uint64_t tlsLongCalls = 200000; // the TLS long run's calls, resuming sessions
    std::uint64_t bytesCalls = 400; // per run of the byte-message section at 1 MiB (16 x at 64 KiB)
    std::vector<int> bytesGroups;    // the byte-message groups to run, from 1; empty: all
    std::vector<BytesPeers> bytesPeers = allBytesPeers();
    bool bytesMemory = true; // the byte-message section's memory run
    std::uint64_t keptCalls = 20000;        // per run of the kept-connection section, on kept connections
    std::uint64_t keptLongCalls = 1000000; // the kept-connection long run's calls (0: none)
    std::vector<int> keptGroups;            // the kept-connection groups to run, from 1; empty: all
    std::vector<KeptPeers> keptPeers = allKeptPeers();
    std::chrono::seconds runLimit{120}; // how long one run may take

    bool runsAt(Configuration configuration, int callers) const;

    bool runsBytesGroup(int number) const;
    bool runsBytesPeers(BytesPeers peers) const;
    bool runsKeptGroup(int number) const;
    bool runsKeptPeers(KeptPeers peers) const;

    /// ks and asyncKs, sorted, once each.
    std::vector<int> allKs() const;
};

/// Throws std::invalid_argument on a flag it does not know or a bad value;
/// prints the usage and exits for --help.
Options parseOptions(int argc, char** argv);

} // namespace bench

#endif
