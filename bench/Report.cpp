/*
 * Prints the benchmark's results: Markdown tables and the machine's description to stdout,
 * progress lines to stderr. The tables reduce each row's runs to medians, and the ratios are
 * medians of ratios already stored in the row, not quotients of the printed medians.
 */
#include "Report.hpp"

#include "AllocationCounter.hpp"
#include "Measurement.hpp"

#include <sys/utsname.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <thread>

namespace bench {
namespace {

std::string cpuModel()
{
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        // rfind with position 0 can match only at the start of the line, so this is a prefix test.
        if (line.rfind("model name", 0) == 0) {
            const auto colon = line.find(':');
            // Skips the colon and the space after it: "model name : X" gives "X". The first such
            // line is enough, as the file has one per logical CPU.
            return colon == std::string::npos ? line : line.substr(colon + 2);
        }
    }
    return "unknown";
}

} // namespace

std::string fixed(double value, int decimals)
{
    // The precision is passed as an argument through "*": fixed(2.346, 2) gives "2.35".
    return formatted("%.*f", decimals, value);
}

std::string formatted(const char* format, ...)
{
    // Longer results are cut to 255 characters plus the terminator. The arguments must match the
    // format as for printf, so a std::string has to be passed as c_str().
    char text[256];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    return text;
}

const char* status(bool met)
{
    return met ? "met" : "NOT met";
}

void printProgress(const std::string& what, const RunResult& run)
{
    // On stderr, so that redirecting stdout captures the report without these lines.
    std::fprintf(stderr,
                 "%s %9.0f calls/s  p50 %7.1f us  p99 %7.1f us%s\n",
                 what.c_str(),
                 run.callsPerSecond(),
                 run.p50Us,
                 run.p99Us,
                 run.failed() > 0 ? "  FAILURES" : "");
}

void printMachine(const Options& options)
{
    utsname system{};
    ::uname(&system);
    std::printf("Machine: %u logical CPUs, %s, Linux %s\n\n",
                std::thread::hardware_concurrency(),
                cpuModel().c_str(),
                system.release);
    // What follows describes the rounds and the baseline of the exchange section only.
    if (!options.exchange) {
        return; // the other sections say how they run
    }
    std::printf("Each run: %llu timed calls shared among K callers (after %llu untimed), %d round(s) "
                "interleaved; medians over rounds. Ratios are to configuration %d at the same K in the same "
                "round.\n\n",
                static_cast<unsigned long long>(options.calls),
                static_cast<unsigned long long>(options.warmup),
                options.rounds,
                label(BASELINE));
}

void printExchangeTable(const std::map<RowKey, Row>& rows)
{
    std::printf(
        "| K | configuration | policy | calls/s | ratio to raw | p50 µs | p99 µs | p99 / raw p99 | CPU s "
        "per 1000 calls | CPU per call / raw | allocations per call | context switches per call "
        "(involuntary) | failed |\n");
    std::printf("|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const auto& [key, row] : rows) {
        // The divisor is at least 1, so a run with no calls yields its raw count instead of a
        // division by zero.
        auto perCall = [](double count, const RunResult& run) {
            return count / double(std::max<std::uint64_t>(run.calls, 1));
        };
        // Divided within each run before the median is taken: runs at 2, 3 and 10 allocations per
        // call report 3, so one outlying round does not shift the figure as it would a mean.
        const double allocations = medianOf(row, [&](const RunResult& run) {
            return perCall(double(run.used.allocations), run);
        });
        const double switches = medianOf(row, [&](const RunResult& run) {
            return perCall(double(run.used.contextSwitches), run);
        });
        const double involuntary = medianOf(row, [&](const RunResult& run) {
            return perCall(double(run.used.involuntarySwitches), run);
        });
        // Decides both the throughput and the p99 column, so the two lists must be filled
        // together. The CPU ratios are tested on their own below, and a missing ratio prints as
        // "-".
        const bool haveRatios = !row.throughputRatios.empty();
        // The strings made by fixed() are temporaries that live until the end of this whole
        // statement, which keeps their c_str() pointers valid during the call. CPU seconds per
        // call are scaled by 1000 to match the heading: 0.00005 prints as 0.050.
        std::printf("| %d | %d. %s | %s | %.0f | %s | %.0f | %.0f | %s | %.3f | %s | %s | %s (%s) | %llu |\n",
                    key.callers,
                    label(key.configuration),
                    name(key.configuration),
                    policyNameOf(key),
                    medianOf(row, &RunResult::callsPerSecond),
                    haveRatios ? fixed(median(row.throughputRatios), 2).c_str() : "-",
                    medianOf(row, &RunResult::p50Us),
                    medianOf(row, &RunResult::p99Us),
                    haveRatios ? fixed(median(row.p99Ratios), 2).c_str() : "-",
                    medianOf(row, &RunResult::cpuPerCall) * 1000,
                    row.cpuRatios.empty() ? "-" : fixed(median(row.cpuRatios), 2).c_str(),
                    countingAllocations() ? fixed(allocations, 1).c_str() : "n/a",
                    fixed(switches, 2).c_str(),
                    fixed(involuntary, 2).c_str(),
                    static_cast<unsigned long long>(row.failed()));
    }
}

void printServerTable(const std::vector<NamedRow>& rows)
{
    std::printf("| server | calls/s | ratio to raw | p50 µs | p99 µs | p99 / raw p99 | failed |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|\n");
    // Each entry refers to its row through a pointer, which must not be null and must stay valid
    // during the call. Ratios are printed without the "-" fallback of the exchange table, so every
    // row passed in needs its throughput and p99 ratios filled.
    for (const auto& [name, row] : rows) {
        std::printf("| %s | %.0f | %.2f | %.0f | %.0f | %.2f | %llu |\n",
                    name,
                    medianOf(*row, &RunResult::callsPerSecond),
                    median(row->throughputRatios),
                    medianOf(*row, &RunResult::p50Us),
                    medianOf(*row, &RunResult::p99Us),
                    median(row->p99Ratios),
                    static_cast<unsigned long long>(row->failed()));
    }
}

} // namespace bench
