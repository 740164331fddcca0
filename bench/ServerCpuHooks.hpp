#ifndef NETWORKING_BENCH_SERVERCPUHOOKS_HPP
#define NETWORKING_BENCH_SERVERCPUHOOKS_HPP

#include "ThreadedCallers.hpp"

namespace bench {

/// Hooks that read the server's CPU so far (`cpuSoFar()`, -1 when it cannot
/// tell) before and after the timed calls, and leave what they used in
/// `used` (-1 when either read failed). `before` holds the first reading.
template <typename CpuSoFar> RunHooks serverCpuHooks(CpuSoFar cpuSoFar, double& used, double& before)
{
    RunHooks hooks;
    hooks.beforeStart = [cpuSoFar, &before] {
        before = cpuSoFar();
    };
    hooks.between = [cpuSoFar, &used, &before] {
        const double after = cpuSoFar();
        used = before >= 0 && after >= 0 ? after - before : -1;
    };
    return hooks;
}

} // namespace bench

#endif
