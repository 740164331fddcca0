/*
 * Describes the benchmark's configurations in one constant table and answers the questions about
 * them from it. The predicates derive their answers from the caller and server kinds of an entry,
 * so a new configuration needs an enumerator and a table entry but no change to them, unless it
 * brings a new kind. Lookup by enumerator is by position, lookup by label is a search.
 */
#include "Configurations.hpp"

#include <stdexcept>
#include <string>

namespace bench {
namespace {

// The last column is 1 for raw servers too. Labels start at 1 and positions at 0, so label 5 sits
// at index 4.
constexpr ConfigurationTraits TRAITS[] = {
    {Configuration::rawClientRawServer, 1, "raw client, raw server", CallerKind::raw, ServerKind::raw, 1},
    {Configuration::resolvedListClientRawServer,
     2,
     "Client::call(resolved list), raw server",
     CallerKind::resolvedListClient,
     ServerKind::raw,
     1},
    {Configuration::hostPortClientRawServer,
     3,
     "Client::call(\"127.0.0.1\", port), raw server",
     CallerKind::hostPortClient,
     ServerKind::raw,
     1},
    {Configuration::rawClientServer, 4, "raw client, Server", CallerKind::raw, ServerKind::library, 1},
    {Configuration::clientServer,
     5,
     "Client, Server (two Networkings)",
     CallerKind::hostPortClient,
     ServerKind::library,
     1},
    {Configuration::asyncCallRawServer,
     6,
     "Client::asyncCall, K in flight on one thread, raw server",
     CallerKind::asyncCall,
     ServerKind::raw,
     1},
    {Configuration::asyncCallServer,
     7,
     "Client::asyncCall, K in flight on one thread, Server",
     CallerKind::asyncCall,
     ServerKind::library,
     1},
    {Configuration::plainAsioRawServer,
     8,
     "plain Asio async client, K in flight on one thread, raw server",
     CallerKind::plainAsio,
     ServerKind::raw,
     1},
    {Configuration::clientOverlappingServer,
     9,
     "Client, Server with maxConcurrentExchanges=64",
     CallerKind::hostPortClient,
     ServerKind::library,
     64},
};

/// traits() finds an entry by the value of its enumerator.
constexpr bool inEnumOrder()
{
    // Swapping the entries labelled 2 and 3 would put enumerator value 2 at index 1, and the build
    // would stop at the assertion below.
    std::size_t index = 0;
    for (const auto& entry : TRAITS) {
        if (static_cast<std::size_t>(entry.configuration) != index++) {
            return false;
        }
    }
    return true;
}
static_assert(inEnumOrder(), "TRAITS lists the configurations in the order of the enum");

} // namespace

const ConfigurationTraits& traits(Configuration configuration)
{
    return TRAITS[static_cast<std::size_t>(configuration)];
}

int label(Configuration configuration)
{
    return traits(configuration).label;
}

const char* name(Configuration configuration)
{
    return traits(configuration).name;
}

Configuration configurationLabelled(int label)
{
    for (const auto& entry : TRAITS) {
        if (entry.label == label) {
            return entry.configuration;
        }
    }
    // Reached for a label such as 0 or 10, which the table does not have.
    throw std::invalid_argument("no configuration " + std::to_string(label));
}

const std::vector<Configuration>& allConfigurations()
{
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const std::vector<Configuration> all = [] {
        std::vector<Configuration> values;
        for (const auto& entry : TRAITS) {
            values.push_back(entry.configuration);
        }
        return values;
    }();
    return all;
}

bool isAsync(Configuration configuration)
{
    const auto caller = traits(configuration).caller;
    return caller == CallerKind::asyncCall || caller == CallerKind::plainAsio;
}

bool usesLibrary(Configuration configuration)
{
    const auto& entry = traits(configuration);
    const bool libraryCaller = entry.caller != CallerKind::raw && entry.caller != CallerKind::plainAsio;
    // False only for labels 1 and 8, where a caller without the library meets the raw server.
    // Label 4 counts because of its Server, although its client is raw.
    return libraryCaller || entry.server == ServerKind::library;
}

bool needsClientNetworking(Configuration configuration)
{
    const auto caller = traits(configuration).caller;
    // The asyncCall configurations are left out because LibraryCaller makes a Networking of its
    // own.
    return caller == CallerKind::resolvedListClient || caller == CallerKind::hostPortClient;
}

const char* policyName(networking::WaitPolicy policy)
{
    return policy == networking::WaitPolicy::spin ? "spin" : "backoff";
}

} // namespace bench
