/*
 * Turns the latencies, failures, elapsed time and usage of the timed calls into a RunResult;
 * server errors, server CPU and handshakes keep their defaults for others to fill in.
 */
#include "RunResult.hpp"

namespace bench {

RunResult RunResult::of(std::vector<float>& latenciesUs,
                        std::uint64_t failures,
                        Clock::duration elapsed,
                        const Usage& used)
{
    RunResult run;
    run.calls = latenciesUs.size();
    run.failures = failures;
    run.seconds = std::chrono::duration<double>(elapsed).count();
    run.p50Us = percentile(latenciesUs, 0.50);
    run.p99Us = percentile(latenciesUs, 0.99);
    run.used = used;
    return run;
}

} // namespace bench
