/*
 * Takes readings of the process from getrusage, the allocation counter and /proc, and reduces
 * samples to single figures. The Usage counters are running totals, so a caller takes Usage::now()
 * at both ends of a run and has Usage::between() subtract them. Memory and descriptor readings are
 * levels at one moment instead, which the caller compares itself.
 */
#include "Measurement.hpp"

#include "AllocationCounter.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <string>
#include <thread>

namespace bench {
namespace {

double seconds(const timeval& value)
{
    return double(value.tv_sec) + double(value.tv_usec) / 1e6;
}

} // namespace

Usage Usage::now()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    Usage result;
    // User and kernel time together; kernelSeconds below is a part of this sum, not to be added to
    // it.
    result.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    result.kernelSeconds = seconds(usage.ru_stime);
    result.contextSwitches = usage.ru_nvcsw + usage.ru_nivcsw;
    result.involuntarySwitches = usage.ru_nivcsw;
    result.allocations = allocationCount();
    return result;
}

Usage Usage::between(const Usage& before, const Usage& after)
{
    Usage used;
    used.cpuSeconds = after.cpuSeconds - before.cpuSeconds;
    used.kernelSeconds = after.kernelSeconds - before.kernelSeconds;
    used.contextSwitches = after.contextSwitches - before.contextSwitches;
    used.involuntarySwitches = after.involuntarySwitches - before.involuntarySwitches;
    used.allocations = after.allocations - before.allocations;
    return used;
}

double threadCpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int openDescriptors()
{
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        // Skips "." and "..", which are directory entries but not descriptors.
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    ::closedir(dir);
    return count - 1; // the directory's own descriptor
}

int openDescriptorsOnceBackTo(int before)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // A count still above `before` at the deadline is returned as it is, so descriptors that stay
    // open show in the result.
    while (openDescriptors() > before && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return openDescriptors();
}

long residentKiB()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    // statm counts pages: with pages of 4096 bytes, 250 resident pages make 250 * 4 = 1000 KiB.
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

long peakResidentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            // stol skips the blanks after the colon and stops at " kB".
            return std::stol(line.substr(6)); // "VmHWM:    1234 kB"
        }
    }
    return -1;
}

bool resetPeakResident()
{
    std::ofstream clearRefs("/proc/self/clear_refs");
    clearRefs << "5";
    // The write has to reach the kernel before the stream's state can tell whether it was refused.
    clearRefs.flush();
    return bool(clearRefs);
}

double percentile(std::vector<float>& values, double fraction)
{
    if (values.empty()) {
        return 0;
    }
    // Rounds to the nearest rank: for 100 values and 0.99, 0.99 * 99 + 0.5 = 98.51 gives index 98.
    const auto index = static_cast<std::size_t>(fraction * double(values.size() - 1) + 0.5);
    // Puts only this rank in its place, which is cheaper than a full sort; no value is lost, so
    // further percentiles can be taken from the same vector.
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
    return values[index];
}

double median(std::vector<double> values)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto middle = values.size() / 2;
    // An even count has no middle value: {1, 2, 4, 9} gives (2 + 4) / 2 = 3.
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

} // namespace bench
