/*
 * Turns the command line into an Options value and then answers which runs that value asks for.
 * parseOptions() starts from the defaults of Options and walks the arguments once from left to
 * right, writing each flag's effect at once, so where two flags set the same field the later one
 * wins. Flags that take a list hand their text to helpers that split it at the commas. The
 * runs...() predicates and allKs() only read the finished lists, and they combine them by rules
 * that differ from list to list.
 */
#include "Options.hpp"

#include "BytesRuns.hpp"
#include "KeptRuns.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace bench {
namespace {

// Splits `text` at its commas into integers from `low` to `high`, both included, keeping their
// order and any repeats. One value out of range refuses the whole list. Empty text is refused too,
// since stoi throws on an empty element, so a list returned from here has at least one value.
std::vector<int> parseList(const std::string& text, int low, int high)
{
    std::vector<int> values;
    std::size_t position = 0;
    // With <= the element after a trailing comma is still looked at: "1," leaves position at 2,
    // the text's size, and stoi throws on the empty rest instead of the comma being ignored.
    while (position <= text.size()) {
        // find() gives npos after the last comma; the min turns that into the end of the text. For
        // "1,4" the commas are at 1 and then 3, and position goes 0, 2, 4, which ends the loop.
        const auto comma = std::min(text.find(',', position), text.size());
        const int value = std::stoi(text.substr(position, comma - position));
        if (value < low || value > high) {
            throw std::invalid_argument(text);
        }
        values.push_back(value);
        position = comma + 1;
    }
    return values;
}

std::vector<Configuration> parseConfigurations(const std::string& text)
{
    std::vector<Configuration> configurations;
    // The upper bound follows allConfigurations(), so a configuration added there is accepted here
    // without a change; the usage text has its own copy of the range.
    for (const int value : parseList(text, 1, static_cast<int>(allConfigurations().size()))) {
        configurations.push_back(configurationLabelled(value));
    }
    return configurations;
}

/// --sections: which of the report's sections run.
void parseSections(const std::string& text, Options& options)
{
    // Everything goes off first, so that only the sections named run. This also overrides an
    // earlier --no-concurrent-server: followed by "--sections concurrent" the section runs, while
    // in the opposite order it does not.
    options.exchange = options.concurrentServer = options.longRuns = options.tls = options.bytes = options.kept =
        options.spread = options.answerLater = false;
    std::size_t position = 0;
    while (position <= text.size()) {
        const auto comma = std::min(text.find(',', position), text.size());
        const auto section = text.substr(position, comma - position);
        if (section == "exchange") {
            options.exchange = true;
        } else if (section == "concurrent") {
            options.concurrentServer = true;
        } else if (section == "long") {
            options.longRuns = true;
        } else if (section == "tls") {
            options.tls = true;
        } else if (section == "bytes") {
            options.bytes = true;
        } else if (section == "kept") {
            options.kept = true;
        } else if (section == "spread") {
            options.spread = true;
        } else if (section == "later") {
            options.answerLater = true;
        } else {
            // An empty element, as after the trailing comma of "tls,", ends here as well.
            throw std::invalid_argument("--sections: no section " + section);
        }
        position = comma + 1;
    }
}

// Hands each element between commas to bytesPeersKeyed(), which maps the key to a peer pair. The
// pairs stay in the order typed, repeats included; an empty element is passed on as an empty key.
std::vector<BytesPeers> parseBytesPeers(const std::string& text)
{
    std::vector<BytesPeers> peers;
    std::size_t position = 0;
    while (position <= text.size()) {
        const auto comma = std::min(text.find(',', position), text.size());
        peers.push_back(bytesPeersKeyed(text.substr(position, comma - position)));
        position = comma + 1;
    }
    return peers;
}

// The same walk over the commas as in parseBytesPeers(), with keptPeersKeyed() to map the keys.
std::vector<KeptPeers> parseKeptPeers(const std::string& text)
{
    std::vector<KeptPeers> peers;
    std::size_t position = 0;
    while (position <= text.size()) {
        const auto comma = std::min(text.find(',', position), text.size());
        peers.push_back(keptPeersKeyed(text.substr(position, comma - position)));
        position = comma + 1;
    }
    return peers;
}

void usage()
{
    // The text is printf's format string with no arguments behind it, so a percent sign in it
    // would have to be doubled. The defaults in parentheses are typed by hand: a change to an
    // initial value in Options, or a new flag in parseOptions(), has to be repeated here.
    std::printf(
        "usage: networking-bench [--smoke] [--rounds N] [--calls N] [--warmup N]\n"
        "                        [--long-calls N] [--long-k K] [--async-long-k K] [--ks 1,4,8,16]\n"
        "                        [--async-ks 64,256] [--configs 1,...,9] [--policy spin|backoff|both]\n"
        "                        [--no-concurrent-server]\n"
        "                        [--sections exchange,concurrent,long,tls,bytes,kept,spread,later]\n"
        "                        [--tls-calls N] [--tls-warmup N] [--tls-ks 1,4,16] [--tls-long-calls N]\n"
        "                        [--bytes-calls N] [--bytes-groups 1,...,5] [--bytes-peers raw,...]\n"
        "                        [--no-bytes-memory] [--kept-calls N] [--kept-long-calls N]\n"
        "                        [--kept-groups 1,...,5] [--kept-peers raw,...]\n"
        "  --smoke       one tiny round of every configuration and a short long run;\n"
        "                exits non-zero if any call fails\n"
        "  --rounds      rounds, each running every configuration at every K (7)\n"
        "  --calls       calls per run, shared among the K callers (4000)\n"
        "  --warmup      untimed calls per run before the timed ones (400)\n"
        "  --long-calls  calls of each long run (configurations 5 and 7, Server N=64);\n"
        "                0 skips them (200000)\n"
        "  --long-k      callers of the long run of configuration 5 (4)\n"
        "  --async-long-k  calls in flight in the long run of configuration 7 (64)\n"
        "  --ks          the numbers of concurrent callers to run (1,4,8,16)\n"
        "  --async-ks    more numbers of calls in flight, for configurations 1 and 6 to 8\n"
        "                only (64,256)\n"
        "  --configs     the configurations to run (1,...,9); ratios need 1\n"
        "  --policy      the wait policy of the library's Networkings (both)\n"
        "  --no-concurrent-server  skip the runs against overlapping exchanges, against\n"
        "                servers sharing one port and through descriptor exhaustion\n"
        "  --sections    the sections to run, of exchange (the configurations above),\n"
        "                concurrent (overlapping exchanges, shared ports, descriptor\n"
        "                exhaustion), long (the long runs), tls (the raw TLS pair and\n"
        "                TLS configurations), bytes (messages of 64 KiB and 1 MiB\n"
        "                against raw framed peers, and the server's memory), kept\n"
        "                (kept connections against raw peers that keep theirs, and\n"
        "                their long run), spread (calls spread over three servers,\n"
        "                one stopped during a run) and later (callbacks that answer\n"
        "                later: slow work on a pool, a proxy, the responder's cost);\n"
        "                all by default\n"
        "  --tls-calls   calls per run of the TLS section, each a full handshake (1000)\n"
        "  --tls-warmup  untimed calls per run of the TLS section (50)\n"
        "  --tls-ks      the numbers of concurrent callers of the TLS section (1,4,16)\n"
        "  --tls-long-calls  calls of the TLS long run, 16 callers resuming sessions (200000; 0: none)\n"
        "  --bytes-calls calls per run of the byte-message section at 1 MiB; 16 times as many\n"
        "                at 64 KiB; and of its memory run (400)\n"
        "  --bytes-groups  the byte-message groups to run (1: 64 KiB K=1, 2: 64 KiB K=16,\n"
        "                3: 1 MiB K=1, 4: 1 MiB K=16, 5: 1 MiB K=1 over TLS; all)\n"
        "  --bytes-peers the byte-message peer pairs to run, of raw, client, default,\n"
        "                reuse-port, raw-tls, client-tls, raw-kept, client-kept, raw-tls-kept,\n"
        "                client-tls-kept (all); ratios need each group's anchor\n"
        "  --no-bytes-memory  skip the byte-message section's memory run\n"
        "  --kept-calls  calls per run of the kept-connection section on kept connections;\n"
        "                its rows with a connection per call make --calls (--tls-calls) (20000)\n"
        "  --kept-long-calls  calls of the long run on kept connections (1000000; 0: none)\n"
        "  --kept-groups the kept-connection groups to run (1: plaintext K=1, 2: plaintext\n"
        "                K=16, 3: plaintext K=64, 4: TLS K=1, 5: TLS K=16; all)\n"
        "  --kept-peers  the kept-connection peer pairs to run, of raw, raw-epoll, raw-epoll-4,\n"
        "                raw-per-call, raw-server, raw-server-4, client, client-per-call, async,\n"
        "                client-4, raw-tls, raw-tls-per-call, raw-tls-server, client-tls,\n"
        "                client-tls-per-call (all); ratios need each group's anchor\n");
}

} // namespace

// Whether `configuration` runs with this many callers; that it is among the configurations chosen
// is not checked here. With the default lists every configuration runs at 16, but at 64 only the
// asynchronous ones and the baseline do.
bool Options::runsAt(Configuration configuration, int callers) const
{
    auto in = [callers](const std::vector<int>& values) {
        return std::find(values.begin(), values.end(), callers) != values.end();
    };
    // The baseline is the reference of the asynchronous ones there.
    const bool anyAsync = std::any_of(configurations.begin(), configurations.end(), isAsync);
    // ks is asked first, so a K that stands in both lists runs for every configuration.
    return in(ks) || (in(asyncKs) && (isAsync(configuration) || (configuration == BASELINE && anyAsync)));
}

bool Options::runsBytesGroup(int number) const
{
    // An empty list means every group here, which lets the default stay empty whatever the number
    // of groups.
    return bytesGroups.empty() || std::find(bytesGroups.begin(), bytesGroups.end(), number) != bytesGroups.end();
}

bool Options::runsBytesPeers(BytesPeers peers) const
{
    // Unlike with the groups, an empty list would select nothing; the default therefore holds all
    // the pairs.
    return std::find(bytesPeers.begin(), bytesPeers.end(), peers) != bytesPeers.end();
}

bool Options::runsKeptGroup(int number) const
{
    // Empty means every group, as in runsBytesGroup().
    return keptGroups.empty() || std::find(keptGroups.begin(), keptGroups.end(), number) != keptGroups.end();
}

bool Options::runsKeptPeers(KeptPeers peers) const
{
    // Empty means no pair, as in runsBytesPeers().
    return std::find(keptPeers.begin(), keptPeers.end(), peers) != keptPeers.end();
}

// The Ks of a whole report. Not each of them applies to every configuration, so a caller still has
// to ask runsAt() for each pair.
std::vector<int> Options::allKs() const
{
    std::vector<int> values = ks;
    values.insert(values.end(), asyncKs.begin(), asyncKs.end());
    // unique() drops only equal neighbours, so the sort has to come first: {1, 64} and {64, 256}
    // become {1, 64, 64, 256} and then {1, 64, 256}.
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return values;
}

Options parseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        // Takes the argument after the flag and moves `i` onto it, so that the loop does not read
        // it as a flag next. It must be called at most once per flag, since each call consumes an
        // argument. What it finds is taken as the value even if it starts with dashes.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw std::invalid_argument(flag + " needs a value");
            }
            return argv[++i];
        };
        if (flag == "--smoke") {
            // Overwrites the counts on the spot, so the place of the flag matters: "--smoke
            // --calls 1000" makes 1000 calls a run, "--calls 1000 --smoke" makes 128. The
            // configurations, Ks and policies stay as they are, so the short round still covers
            // them all.
            options.smoke = true;
            options.rounds = 1;
            options.calls = 128;
            options.warmup = 32;
            options.longCalls = 3000;
            options.tlsCalls = 32;
            options.tlsWarmup = 8;
            options.tlsLongCalls = 400;
            options.bytesCalls = 16;
            options.keptCalls = 256;
            options.keptLongCalls = 3000;
            options.runLimit = std::chrono::seconds(20);
        } else if (flag == "--rounds") {
            // Zero or a negative number becomes one round.
            options.rounds = std::max(1, std::stoi(value()));
        } else if (flag == "--calls") {
            // At least one timed call, so 0 is raised to 1. The template argument is spelled out
            // because stoull returns unsigned long long, which need not be the same type as
            // std::uint64_t, and max could not deduce a common one.
            options.calls = std::max<std::uint64_t>(1, std::stoull(value()));
        } else if (flag == "--warmup") {
            // No lower bound here: 0 is valid and means a run without a warm-up.
            options.warmup = std::stoull(value());
        } else if (flag == "--long-calls") {
            options.longCalls = std::stoull(value());
        } else if (flag == "--long-k") {
            options.longCallers = std::max(1, std::stoi(value()));
        } else if (flag == "--async-long-k") {
            options.asyncLongInFlight = std::max(1, std::stoi(value()));
        } else if (flag == "--ks") {
            options.ks = parseList(value(), 1, 1024);
        } else if (flag == "--async-ks") {
            options.asyncKs = parseList(value(), 1, 1024);
        } else if (flag == "--configs") {
            options.configurations = parseConfigurations(value());
        } else if (flag == "--no-concurrent-server") {
            // Clears the same flag that "concurrent" sets in --sections, so the later of the two
            // decides.
            options.concurrentServer = false;
        } else if (flag == "--sections") {
            parseSections(value(), options);
        } else if (flag == "--tls-calls") {
            options.tlsCalls = std::max<std::uint64_t>(1, std::stoull(value()));
        } else if (flag == "--tls-warmup") {
            options.tlsWarmup = std::stoull(value());
        } else if (flag == "--tls-long-calls") {
            options.tlsLongCalls = std::stoull(value());
        } else if (flag == "--bytes-calls") {
            options.bytesCalls = std::max<std::uint64_t>(1, std::stoull(value()));
        } else if (flag == "--bytes-groups") {
            // parseList() never returns an empty list, so what is typed here cannot be mistaken
            // for the empty default that stands for all groups.
            options.bytesGroups = parseList(value(), 1, BYTES_GROUPS);
        } else if (flag == "--bytes-peers") {
            options.bytesPeers = parseBytesPeers(value());
        } else if (flag == "--no-bytes-memory") {
            // Drops only the memory run; the section's other runs still depend on `bytes`.
            options.bytesMemory = false;
        } else if (flag == "--kept-calls") {
            options.keptCalls = std::max<std::uint64_t>(1, std::stoull(value()));
        } else if (flag == "--kept-long-calls") {
            options.keptLongCalls = std::stoull(value());
        } else if (flag == "--kept-groups") {
            options.keptGroups = parseList(value(), 1, KEPT_GROUPS);
        } else if (flag == "--kept-peers") {
            options.keptPeers = parseKeptPeers(value());
        } else if (flag == "--tls-ks") {
            options.tlsKs = parseList(value(), 1, 1024);
        } else if (flag == "--policy") {
            const auto chosen = value();
            if (chosen == "spin") {
                options.policies = {networking::WaitPolicy::spin};
            } else if (chosen == "backoff") {
                options.policies = {networking::WaitPolicy::backoff};
            } else if (chosen != "both") {
                throw std::invalid_argument("--policy " + chosen);
            }
        } else if (flag == "--help" || flag == "-h") {
            // Flags are handled as they are met, so a bad one before --help throws and the usage
            // is not printed.
            usage();
            std::exit(0);
        } else {
            // Arguments without dashes end here too, as there are no positional ones.
            throw std::invalid_argument("unknown flag " + flag);
        }
    }
    return options;
}

} // namespace bench
