// One exchange on loopback (connect, 9-byte request, 9-byte response, close),
// timed for plain POSIX sockets and for the library's Client and Server, at
// 1, 4, 8 and 16 concurrent callers (and 64 and 256 calls in flight for the
// asynchronous callers) and under both wait policies, interleaved round by
// round so that every configuration sees the same machine load. Then the
// runs against a Server whose exchanges overlap, the long runs, the TLS
// section (full mutual-TLS handshakes against a raw OpenSSL pair), the
// byte-message section (64 KiB and 1 MiB messages against raw framed peers,
// and the server's memory), the kept-connection section (many calls over
// each connection against raw peers that keep theirs) and calls spread over
// three servers, one stopped during a run. Prints Markdown tables;
// --sections picks some of them.
//
//   networking-bench            the full run (a few minutes)
//   networking-bench --smoke    a tiny run of everything; non-zero on any failure
//   networking-bench --help     the other flags
//
// This file is the driver: the order of the sections and the exit status.
// Each section (ExchangeRuns, ConcurrentServerRuns, LongRuns, TlsRuns,
// BytesRuns, KeptRuns) runs its rounds on the peers (RawPeers, LibraryPeers,
// AsyncCallers, RawTlsPeers, LibraryBytesPeers) and prints its part of the
// report. A section that compares servers or peer pairs at one
// K has its variants run by runSectionRounds (the first is the baseline),
// its callers by runCallers with a factory of its own, and its table
// printed by printServerTable.

#include "AnswerLaterRuns.hpp"
#include "BytesMemoryRun.hpp"
#include "BytesRuns.hpp"
#include "ConcurrentServerRuns.hpp"
#include "ExchangeRuns.hpp"
#include "KeptRuns.hpp"
#include "LongRuns.hpp"
#include "Measurement.hpp"
#include "Options.hpp"
#include "Report.hpp"
#include "ReusePortRuns.hpp"
#include "ShortageRuns.hpp"
#include "SpreadRuns.hpp"
#include "Targets.hpp"
#include "TlsRuns.hpp"
#include "Watchdog.hpp"

#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

namespace {

int run(const bench::Options& options)
{
    bench::Watchdog::setLimit(options.runLimit);
    const int descriptorsAtStart = bench::openDescriptors();
    bench::printMachine(options);

    std::uint64_t failures = 0;
    bench::ExchangeResult exchange;
    if (options.exchange) {
        exchange = bench::runExchangeRounds(options);
        failures += exchange.failures;
        bench::printExchangeTable(exchange.rows);
    }

    if (options.concurrentServer) {
        failures += bench::runConcurrentServer(options);
        failures += bench::runReusePort(options);
        failures += bench::runShortage(options);
    }

    if (options.answerLater) {
        failures += bench::runAnswerLater(options);
    }

    std::vector<bench::LongRun> longRuns;
    for (const auto& plan : bench::longRunPlans(options)) {
        longRuns.push_back(bench::runLong(options, plan, descriptorsAtStart));
        failures += longRuns.back().run.failed();
        bench::printLongRun(longRuns.back());
    }

    bench::TlsResult tls;
    if (options.tls) {
        tls = bench::runTlsSection(options);
        failures += tls.failures;
    }

    bench::BytesResult bytes;
    if (options.bytes) {
        bytes = bench::runBytesSection(options);
        failures += bytes.failures;
    }

    bench::KeptResult kept;
    if (options.kept) {
        kept = bench::runKeptSection(options);
        failures += kept.failures;
    }
    if (options.spread) {
        failures += bench::runSpreadSection(options);
    }

    if (options.exchange) {
        bench::printTargets(exchange.rows);
        bench::printAsyncTargets(exchange.rows, options);
    }
    if (!longRuns.empty()) {
        bench::printLongRunTargets(longRuns);
    }
    if (options.tls) {
        bench::printTlsTargets(tls);
    }
    if (options.bytes) {
        bench::printBytesTargets(bytes);
    }
    if (options.kept) {
        bench::printKeptTargets(kept);
    }

    if (failures > 0) {
        std::printf("\n%llu calls failed\n", static_cast<unsigned long long>(failures));
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        if (argc >= 2 && std::strcmp(argv[1], bench::SHORTAGE_CALLERS_FLAG) == 0) {
            return bench::runShortageCallers(argc - 2, argv + 2);
        }
        if (argc >= 2 && std::strcmp(argv[1], bench::BYTES_MEMORY_SERVER_FLAG) == 0) {
            return bench::runBytesMemoryServer();
        }
        if (argc >= 2 && std::strcmp(argv[1], bench::KEPT_SERVER_FLAG) == 0) {
            return bench::runKeptServer();
        }
        return run(bench::parseOptions(argc, argv));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "networking-bench: %s\n", error.what());
        return 2;
    }
}
