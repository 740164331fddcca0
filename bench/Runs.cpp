/*
 * Runs one configuration against a fresh server. Setup owns the server and, where needed, the
 * client's Networking. runOnce builds a Setup, then drives it either with threads through
 * callerFactory or with calls in flight through runAsync. Both give a RunResult without server
 * errors, which runOnce adds before the Setup goes away.
 */
#include "Runs.hpp"

#include "AsyncCallers.hpp"
#include "Caller.hpp"
#include "Watchdog.hpp"
#include "Wire.hpp"

#include <stdexcept>
#include <string>

namespace bench {
namespace {

/// One caller's exchange function for a threaded configuration.
Caller makeCaller(Configuration configuration, std::uint16_t port, networking::Networking* clientNet)
{
    // The asynchronous kinds leave the switch and reach the throw, since they run through runAsync
    // and have no function per thread.
    switch (traits(configuration).caller) {
    case CallerKind::raw:
        return rawCaller(port);
    case CallerKind::resolvedListClient:
        return makeResolvedListCaller(port, *clientNet);
    case CallerKind::hostPortClient:
        return makeHostPortCaller(port, *clientNet);
    case CallerKind::asyncCall:
    case CallerKind::plainAsio:
        break;
    }
    throw std::logic_error(std::string(name(configuration)) + " has no threaded caller");
}

} // namespace

// The factory holds `setup` by reference, so the Setup must outlive it and every caller it makes.
// The client pointer is null for a configuration that needs no client Networking.
CallerFactory callerFactory(const Setup& setup, Configuration configuration)
{
    return [&setup, configuration] {
        return makeCaller(configuration, setup.port(), setup.clientNet.get());
    };
}

// Creates exactly one of the two servers; port() and serverErrors() rely on that when they choose
// by whether rawServer is set.
Setup::Setup(Configuration configuration,
             networking::WaitPolicy policy,
             std::size_t serverExchanges,
             std::shared_ptr<const networking::tls::ServerContext> serverTls)
{
    if (traits(configuration).server == ServerKind::raw) {
        rawServer = std::make_unique<RawServer>();
    } else {
        libraryServer = std::make_unique<LibraryServer>(policy, serverExchanges, std::move(serverTls));
    }
    if (needsClientNetworking(configuration)) {
        clientNet = std::make_unique<networking::Networking>(policy);
    }
}

// The explicit resets keep the client loop going first even if the members are reordered.
Setup::~Setup()
{
    clientNet.reset(); // no client is left calling
    rawServer.reset();
    libraryServer.reset();
}

std::uint16_t Setup::port() const
{
    return rawServer ? rawServer->port() : libraryServer->port();
}

std::uint64_t Setup::serverErrors() const
{
    return rawServer ? rawServer->errors() : libraryServer->errors();
}

RunResult runAsync(const Setup& setup,
                   Configuration configuration,
                   networking::WaitPolicy policy,
                   int inFlight,
                   std::uint64_t calls,
                   std::uint64_t warmupCalls,
                   const RunHooks& hooks,
                   std::shared_ptr<const networking::tls::ClientContext> tls)
{
    AsyncRunPlan plan;
    plan.caller =
        traits(configuration).caller == CallerKind::plainAsio ? AsyncCaller::plainAsio : AsyncCaller::library;
    plan.policy = policy;
    plan.port = setup.port();
    plan.expectedPlatoon = PLATOON;
    plan.inFlight = inFlight;
    plan.calls = calls;
    plan.warmupCalls = warmupCalls;
    plan.budget = CALL_BUDGET;
    plan.tls = std::move(tls);
    // Filled in by the two callbacks below and read once runAsyncCalls has returned.
    Usage before;
    Usage after;
    auto async = runAsyncCalls(
        plan,
        [&] {
            // The hooks run outside the two usage readings, beforeStart ahead of the first and
            // `between` after the second, so their own CPU time is not charged to the calls.
            callIfSet(hooks.beforeStart);
            before = Usage::now();
        },
        [&] {
            after = Usage::now();
            callIfSet(hooks.between);
        });
    return RunResult::of(
        async.latenciesUs, async.failures, async.finish - async.start, Usage::between(before, after));
}

RunResult runOnce(Configuration configuration,
                  networking::WaitPolicy policy,
                  int callers,
                  std::uint64_t totalCalls,
                  std::uint64_t warmupCalls)
{
    Watchdog watchdog("configuration " + std::to_string(label(configuration)) +
                      " at K=" + std::to_string(callers));
    // `callers` must not be 0. Threads share the total, rounded down: 1000 calls at K=64 become 15
    // each, 960 in all. The asynchronous path takes the undivided 1000.
    const auto perCaller = std::max<std::uint64_t>(1, totalCalls / static_cast<std::uint64_t>(callers));
    const auto warmup = warmupCalls / static_cast<std::uint64_t>(callers);
    RunResult run;
    {
        // The inner block destroys the Setup while the watchdog is still alive, so teardown is
        // watched too.
        Setup setup(configuration, policy, traits(configuration).serverExchanges);
        run = isAsync(configuration)
                  ? runAsync(setup, configuration, policy, callers, totalCalls, warmupCalls)
                  : runCallers(callerFactory(setup, configuration), callers, perCaller, warmup);
        settle();
        run.serverErrors = setup.serverErrors();
    }
    return run;
}

} // namespace bench
