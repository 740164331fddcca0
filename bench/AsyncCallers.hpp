#ifndef NETWORKING_BENCH_ASYNCCALLERS_HPP
#define NETWORKING_BENCH_ASYNCCALLERS_HPP

// Callers that keep K exchanges in flight from one thread: the library's
// Client::asyncCall, and a plain hand-written Asio client as the anchor.

#include <networking/Networking.hpp>
#include <networking/Tls.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace bench {

enum class AsyncCaller
{
    library,   // Client::asyncCall with a callback, on the client's Networking
    plainAsio, // one io_context run by this thread, a steady_timer per call
};

struct AsyncRunPlan
{
    AsyncCaller caller = AsyncCaller::library;
    networking::WaitPolicy policy = networking::WaitPolicy::spin; // of the library's Networking
    std::uint16_t port = 0;
    std::uint32_t expectedPlatoon = 0; // what the server answers every vehicle
    int inFlight = 1;
    std::uint64_t calls = 0;
    std::uint64_t warmupCalls = 0;
    std::chrono::milliseconds budget{5000};
    std::shared_ptr<const networking::tls::ClientContext> tls; // the library's client over TLS; null: plaintext
    bool keepConnections = false; // the library's client keeps them, up to inFlight waiting
};

struct AsyncRun
{
    std::vector<float> latenciesUs; // one per timed call, from its start to its handler
    std::uint64_t failures = 0;
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point finish;
};

/// Makes the warm-up calls, then `beforeTimed()`, the timed calls, and
/// `afterTimed()`, all with `inFlight` calls outstanding until the last ones.
/// Both hooks run on the calling thread.
AsyncRun runAsyncCalls(const AsyncRunPlan& plan,
                       const std::function<void()>& beforeTimed,
                       const std::function<void()>& afterTimed);

} // namespace bench

#endif
