#ifndef NETWORKING_BENCH_CONFIGURATIONS_HPP
#define NETWORKING_BENCH_CONFIGURATIONS_HPP

// The caller and server pairs the benchmark times. Each keeps the number it
// is known by in the report (and on the command line) as a label only.

#include <networking/Networking.hpp>

#include <cstddef>
#include <vector>

namespace bench {

/// In the order of their labels, which is the order of the report's rows.
enum class Configuration
{
    rawClientRawServer,          // 1: the floor
    resolvedListClientRawServer, // 2
    hostPortClientRawServer,     // 3
    rawClientServer,             // 4
    clientServer,                // 5: as the scenario program arranges them
    asyncCallRawServer,          // 6
    asyncCallServer,             // 7
    plainAsioRawServer,          // 8: the anchor of the asynchronous ones
    clientOverlappingServer,     // 9: 5 without the one-at-a-time bound of the Server
};

/// Every figure is a ratio to this one, at the same K in the same round.
constexpr Configuration BASELINE = Configuration::rawClientRawServer;

enum class CallerKind
{
    raw,                // threads, blocking POSIX calls
    resolvedListClient, // threads, Client::call(endpoints.begin(), ...)
    hostPortClient,     // threads, Client::call("127.0.0.1", port, ...)
    asyncCall,          // K in flight on one thread, Client::asyncCall
    plainAsio,          // K in flight on one thread, a hand-written Asio client
};

enum class ServerKind
{
    raw,
    library,
};

struct ConfigurationTraits
{
    Configuration configuration;
    int label;
    const char* name;
    CallerKind caller;
    ServerKind server;
    std::size_t serverExchanges; // the Server's maxConcurrentExchanges
};

const ConfigurationTraits& traits(Configuration configuration);
int label(Configuration configuration);
const char* name(Configuration configuration);

/// Throws std::invalid_argument if no configuration has `label`.
Configuration configurationLabelled(int label);

const std::vector<Configuration>& allConfigurations();

/// K calls in flight from one thread rather than K threads.
bool isAsync(Configuration configuration);

/// Whether a wait policy applies (some Networking takes part).
bool usesLibrary(Configuration configuration);

/// Whether the callers share a client Networking made for the run.
bool needsClientNetworking(Configuration configuration);

const char* policyName(networking::WaitPolicy policy);

} // namespace bench

#endif
