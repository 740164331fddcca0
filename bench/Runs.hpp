#ifndef NETWORKING_BENCH_RUNS_HPP
#define NETWORKING_BENCH_RUNS_HPP

// The runs of the configurations: a fresh server (and client loop) for a
// configuration, and its callers: threads (ThreadedCallers) or K calls in
// flight from one thread (AsyncCallers).

#include "Configurations.hpp"
#include "LibraryPeers.hpp"
#include "RawPeers.hpp"
#include "RunResult.hpp"
#include "ThreadedCallers.hpp"

#include <networking/Networking.hpp>
#include <networking/Tls.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace bench {

/// The servers and the client loop of one run, torn down in the right order.
struct Setup
{
    std::unique_ptr<RawServer> rawServer;
    std::unique_ptr<LibraryServer> libraryServer;
    std::unique_ptr<networking::Networking> clientNet;

    /// The library's server over TLS when `serverTls` is set.
    Setup(Configuration configuration,
          networking::WaitPolicy policy,
          std::size_t serverExchanges,
          std::shared_ptr<const networking::tls::ServerContext> serverTls = nullptr);
    Setup(const Setup&) = delete;
    Setup& operator=(const Setup&) = delete;
    ~Setup();

    std::uint16_t port() const;
    std::uint64_t serverErrors() const;
};

/// The threaded callers of a configuration, against the Setup's server.
CallerFactory callerFactory(const Setup& setup, Configuration configuration);

/// As runCallers, for the configurations that keep `inFlight` calls going
/// from one thread; the library's client over TLS when `tls` is set.
RunResult runAsync(const Setup& setup,
                   Configuration configuration,
                   networking::WaitPolicy policy,
                   int inFlight,
                   std::uint64_t calls,
                   std::uint64_t warmupCalls,
                   const RunHooks& hooks = {},
                   std::shared_ptr<const networking::tls::ClientContext> tls = nullptr);

/// One watched run of a configuration at K, on its own fresh servers.
RunResult runOnce(Configuration configuration,
                  networking::WaitPolicy policy,
                  int callers,
                  std::uint64_t totalCalls,
                  std::uint64_t warmupCalls);

} // namespace bench

#endif
