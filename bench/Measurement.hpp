#ifndef NETWORKING_BENCH_MEASUREMENT_HPP
#define NETWORKING_BENCH_MEASUREMENT_HPP

// What the benchmark reads of the process (CPU, context switches,
// allocations, descriptors, memory) and how it sums up latencies.

#include <cstdint>
#include <vector>

namespace bench {

/// The whole process's figures, both ends of every exchange included.
struct Usage
{
    double cpuSeconds = 0;
    double kernelSeconds = 0; // of cpuSeconds, the part spent in the kernel
    long contextSwitches = 0;
    long involuntarySwitches = 0;
    std::uint64_t allocations = 0;

    static Usage now();

    /// What the process used from `before` to `after`.
    static Usage between(const Usage& before, const Usage& after);
};

/// CPU time of the calling thread so far (RUSAGE_THREAD), user and kernel.
double threadCpuSeconds();

/// Descriptors open in this process, or -1 if /proc cannot tell.
int openDescriptors();

/// openDescriptors() once no more than `before` are open, or after a second:
/// a server closes its side of the last connection on its own loop thread
/// just after the answer has gone out.
int openDescriptorsOnceBackTo(int before);

long residentKiB();

/// The process's peak resident memory since it started or since the last
/// resetPeakResident() (VmHWM), or -1 if /proc cannot tell.
long peakResidentKiB();

/// Makes the peak the resident memory of now (writes "5" to
/// /proc/self/clear_refs); false if the kernel refuses.
bool resetPeakResident();

/// The value below which `fraction` of `values` lie (reorders them).
double percentile(std::vector<float>& values, double fraction);

double median(std::vector<double> values);

} // namespace bench

#endif
