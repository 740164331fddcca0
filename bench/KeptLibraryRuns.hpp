#ifndef NETWORKING_BENCH_KEPTLIBRARYRUNS_HPP
#define NETWORKING_BENCH_KEPTLIBRARYRUNS_HPP

// The library's runs of the kept-connection section: Servers N=64 under
// WaitPolicy::backoff, with kept connections or without, against raw kept
// callers or the library's Client. A run records the connections its
// servers accepted and their loops' CPU over the timed calls.

#include "KeptRunPlan.hpp"
#include "LibraryPeers.hpp"
#include "RunResult.hpp"
#include "ThreadedCallers.hpp"

#include <networking/Tls.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace bench {

/// `loops` Servers N=64, each on a Networking of its own, sharing one port
/// when there are several; over TLS with one context when `tls` is set.
class KeptServers
{
public:
    KeptServers(int loops, bool tls, bool keepConnections);

    std::uint16_t port() const { return servers.front()->port(); }
    std::uint64_t errors() const;
    std::uint64_t accepted() const;

    /// Summed over the loops; -1 if one does not answer.
    double loopCpuSeconds() const;

    /// The TLS context the servers share; null in plaintext.
    const std::shared_ptr<const networking::tls::ServerContext>& tlsContext() const { return context; }

    /// Runs the callers against the servers, then records what the servers
    /// saw: errors, connections accepted, their loops' CPU over the timed calls.
    RunResult runCallers(const CallerFactory& makeCaller, const KeptPlan& plan);

private:
    std::shared_ptr<const networking::tls::ServerContext> context;
    std::vector<std::unique_ptr<LibraryServer>> servers;
};

/// Raw kept callers (plaintext, or OpenSSL over TLS) against `loops`
/// Servers with kept connections.
RunResult runRawKeptCallersKeptServers(const KeptPlan& plan, bool tls, int loops);

/// Client::call("127.0.0.1", port) with kept connections (one Client per
/// caller thread, so one connection each; over TLS a full handshake per
/// connection) against `loops` Servers that keep theirs.
RunResult runClientKeptServers(const KeptPlan& plan, bool tls, int loops);

/// Client::asyncCall with plan.callers calls in flight from one thread, on
/// kept connections, against one Server that keeps its.
RunResult runAsyncCallKeptServer(const KeptPlan& plan);

/// Client::call("127.0.0.1", port) with a new connection per call (over TLS
/// a full handshake, no session resumed) against one Server N=64 that keeps
/// none.
RunResult runClientServerPerCall(const KeptPlan& plan, bool tls);

} // namespace bench

#endif
