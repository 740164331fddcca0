#ifndef NETWORKING_BENCH_LIBRARYTLSRUNS_HPP
#define NETWORKING_BENCH_LIBRARYTLSRUNS_HPP

// The library's runs of the TLS section, each over TLS or in plaintext with
// everything else the same, so that a TLS row has a plaintext twin. All use
// WaitPolicy::backoff and servers with N=64; the server CPU of a run is its
// loop threads' over the timed calls.

#include "RunResult.hpp"
#include "TlsRunPlan.hpp"

namespace bench {

/// Client (threads, Client::call("127.0.0.1", port)) against one Server.
RunResult runClientServer(const TlsRunPlan& plan, bool overTls);

/// The same callers against TLS_REUSE_PORT_LOOPS Servers with reusePort on
/// one port, each on a Networking of its own.
RunResult runClientReusePortServers(const TlsRunPlan& plan, bool overTls);

/// Client::asyncCall with plan.callers calls in flight from one thread,
/// against one Server.
RunResult runAsyncCallServer(const TlsRunPlan& plan, bool overTls);

} // namespace bench

#endif
