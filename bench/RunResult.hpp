#ifndef NETWORKING_BENCH_RUNRESULT_HPP
#define NETWORKING_BENCH_RUNRESULT_HPP

#include "Measurement.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

/// What one run measured.
struct RunResult
{
    std::uint64_t calls = 0;
    std::uint64_t failures = 0;
    std::uint64_t serverErrors = 0;
    double seconds = 0;
    double p50Us = 0;
    double p99Us = 0;
    Usage used;
    double serverCpuSeconds = -1; // the server's threads alone, where a run measures them
    // Over TLS, the server's completed handshakes of the whole run (warm-up
    // included) and how many resumed a session; -1 in plaintext.
    std::int64_t handshakes = -1;
    std::int64_t resumedHandshakes = -1;
    // The connections the server accepted over the whole run (warm-up
    // included), where a run counts them; -1 elsewhere.
    std::int64_t connections = -1;

    double serverCpuPerCall() const
    {
        return serverCpuSeconds < 0 ? -1 : serverCpuSeconds / double(std::max<std::uint64_t>(calls, 1));
    }

    /// The share of one core the server's threads used over the timed calls.
    double serverCpuShare() const { return serverCpuSeconds < 0 || seconds <= 0 ? -1 : serverCpuSeconds / seconds; }

    /// Of the server's handshakes, the share that resumed a session; -1 in plaintext.
    double resumedShare() const
    {
        return handshakes <= 0 ? -1 : double(resumedHandshakes) / double(handshakes);
    }

    double callsPerSecond() const { return seconds > 0 ? double(calls) / seconds : 0; }
    double cpuPerCall() const { return used.cpuSeconds / double(std::max<std::uint64_t>(calls, 1)); }
    double kernelCpuPerCall() const { return used.kernelSeconds / double(std::max<std::uint64_t>(calls, 1)); }
    std::uint64_t failed() const { return failures + serverErrors; }

    /// A run's figures from the latencies of its timed calls (reorders them).
    static RunResult
    of(std::vector<float>& latenciesUs, std::uint64_t failures, Clock::duration elapsed, const Usage& used);
};

} // namespace bench

#endif
