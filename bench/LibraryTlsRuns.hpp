#ifndef NETWORKING_BENCH_LIBRARYTLSRUNS_HPP
#define NETWORKING_BENCH_LIBRARYTLSRUNS_HPP

// The library's runs of the TLS section, each over TLS or in plaintext with
// everything else the same, so that a TLS row has a plaintext twin. All use
// WaitPolicy::backoff and servers with N=64; the server CPU of a run is its
// loop threads' over the timed calls.

#include "RunResult.hpp"
#include "TlsRunPlan.hpp"

#include <chrono>
#include <cstdint>

namespace bench {

/// Client (threads, Client::call("127.0.0.1", port)) against one Server;
/// with `stalledPeers`, that many connections that send nothing are held
/// open all along (each one the server closes is opened again at once).
RunResult runClientServer(const TlsRunPlan& plan, TlsMode mode, int stalledPeers = 0);

/// The same callers against TLS_REUSE_PORT_LOOPS Servers with reusePort on
/// one port, each on a Networking of its own.
RunResult runClientReusePortServers(const TlsRunPlan& plan, TlsMode mode);

/// Client::asyncCall with plan.callers calls in flight from one thread,
/// against one Server.
RunResult runAsyncCallServer(const TlsRunPlan& plan, TlsMode mode);

/// A long run of `calls` by 16 callers resuming sessions, against one
/// Server N=64: resident memory and descriptors after the warm-up and after
/// the last call.
struct TlsLongRun
{
    RunResult run;
    long residentBeforeKiB = 0;
    long residentAfterKiB = 0;
    int descriptorsBefore = 0;
    int descriptorsAfter = 0;
};

/// `runLimit`: the limit of a usual run, which this one extends.
TlsLongRun runTlsLong(std::uint64_t calls, std::chrono::seconds runLimit);

} // namespace bench

#endif
