/*
 * Measures what it costs a server to answer a request later than, or elsewhere than, in its
 * returning callback. Each of the three parts builds a list of variants whose callables start
 * fresh servers on loopback ports, drive raw callers against them and tear them down again.
 * runSectionRounds runs those callables and yields one result row per variant, in list order. Row
 * 0 is the baseline in each part, and the target lines pick their rows by position, so reordering
 * a list changes what they report. The slow-work variants also add their real sleep times to one
 * process-wide clock.
 */
#include "AnswerLaterRuns.hpp"

#include "ConcurrentServerRuns.hpp"
#include "Configurations.hpp"
#include "Measurement.hpp"
#include "RawPeers.hpp"
#include "Report.hpp"
#include "Rows.hpp"
#include "SectionRounds.hpp"
#include "ThreadedCallers.hpp"
#include "Watchdog.hpp"
#include "Wire.hpp"

#include "PlatoonCreateNetworkService.hpp"

#include <networking/Networking.hpp>
#include <networking/ServiceClient.hpp>
#include <networking/ServiceServer.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>

#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bench {
namespace {

using Message = protocol::PlatoonCreateNetworkMessage;
using Service = protocol::PlatoonCreateNetworkService;
using Server = networking::service::Server<Service>;
using Client = networking::service::Client<Service>;

// The slow-work target repeats this duration as the literal 0.001 s, and the table labels and
// printed texts say 1 ms, so they have to change together.
constexpr auto WORK = std::chrono::milliseconds(1);
// Variants are added in this order after the baseline, so the result for POOL_SIZES[i] is in row 1
// + i.
constexpr int POOL_SIZES[] = {4, 16};

// Depends on the request alone and touches no shared state, so the loop and several pool threads
// can build answers at the same time.
Message answerTo(const Message& request)
{
    return Message::acceptResponse(request.getVehicleId(), PLATOON);
}

/// How long the work's sleeps really took, over all threads of a run.
struct WorkClock
{
    // Threads add to both counters without a lock. work() adds the time before it raises the
    // count, and meanSeconds() reads them the other way round, so a sleep that is counted has its
    // time included.
    std::atomic<std::uint64_t> nanoseconds{0};
    std::atomic<std::uint64_t> count{0};

    double meanSeconds() const
    {
        const auto done = count.load();
        // Gives 0 before the first sleep instead of dividing by zero. Three sleeps of 3,300,000 ns
        // together give 0.0033 / 3 = 0.0011 s.
        return done == 0 ? 0 : double(nanoseconds.load()) / 1e9 / double(done);
    }
};

/// The 1 ms of work: a sleep, with the thread's timer slack at its least
/// so that it overshoots by the wake-up alone, on the loop and on a pool.
void work(WorkClock& clock)
{
    // Timer slack belongs to a thread, so the thread_local initializer makes the call once on each
    // thread that works, with a slack of 1 ns. A refusal is ignored: the sleep still happens, just
    // with the slack the thread had before.
    thread_local const bool slackSet = ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
    (void)slackSet;
    // sleep_for promises only a minimum, so the real duration is measured instead of taken as 1
    // ms.
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(WORK);
    clock.nanoseconds += static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count());
    ++clock.count;
}

/// The work's mean duration over every run of the section.
WorkClock& workClock()
{
    // Created on first use and never reset, so warm-up calls, all rounds, the loop and both pools
    // go into the same mean.
    static WorkClock clock;
    return clock;
}

/// How a server of the section answers.
enum class Answer
{
    returning,          // the callback returns the response
    returningAfterWork, // the callback works 1 ms, then returns it
    poolAfterWork,      // the callback hands the request to a pool, which works 1 ms and responds
    atOnce,             // the callback responds inside itself
    proxy,              // the callback calls the backend and responds in the completion
    keptProxy,          // as proxy, on connections to the backend that it keeps
};

/// A Server on a Networking of its own that answers as `answer` says.
class AnsweringServer
{
public:
    // poolThreads matters only to poolAfterWork and backendPort only to the two proxies; the other
    // answers ignore them. Callbacks can run as soon as a service is advertised, so whatever they
    // use has to exist before that call.
    AnsweringServer(networking::WaitPolicy policy,
                    std::size_t exchanges,
                    Answer answer,
                    int poolThreads = 0,
                    std::uint16_t backendPort = 0,
                    bool keepConnections = false)
        : net(policy)
    {
        Server::Options options;
        options.maxConcurrentExchanges = exchanges;
        options.keepConnections = keepConnections;
        server = Server::create(net, options);
        // Errors are counted, not thrown. The callback holds this, which is one reason why the
        // object can't be copied.
        const auto onError = [this](const boost::system::system_error&) {
            ++failed;
        };
        switch (answer) {
        case Answer::returning:
            server->advertiseService(
                "127.0.0.1",
                0,
                [](const Server::Endpoint&, const Message& request) {
                    return answerTo(request);
                },
                onError);
            break;
        case Answer::returningAfterWork:
            server->advertiseService(
                "127.0.0.1",
                0,
                [](const Server::Endpoint&, const Message& request) {
                    // The sleep blocks the thread that runs the callback, so nothing else proceeds
                    // on that thread for its duration.
                    work(workClock());
                    return answerTo(request);
                },
                onError);
            break;
        case Answer::poolAfterWork:
            // Filled before advertising because the callback dereferences the optional without
            // checking it.
            pool.emplace(static_cast<std::size_t>(poolThreads));
            server->advertiseService(
                "127.0.0.1",
                0,
                [this](const Server::Peer&, const Message& request, Server::Responder responder) {
                    // The job outlives this callback, so it takes its own copy of the request and
                    // ownership of the responder. The callback returns without waiting for the
                    // sleep, and the answer is sent from a pool thread.
                    boost::asio::post(*pool, [request, responder = std::move(responder)]() mutable {
                        work(workClock());
                        responder.respond(answerTo(request));
                    });
                },
                onError);
            break;
        case Answer::atOnce:
            server->advertiseService(
                "127.0.0.1",
                0,
                [](const Server::Peer&, const Message& request, Server::Responder responder) {
                    responder.respond(answerTo(request));
                },
                onError);
            break;
        case Answer::proxy:
        case Answer::keptProxy: {
            Client::Options clientOptions;
            // This flag is the one difference between the two proxies: without it the client isn't
            // asked to keep its connections to the backend.
            clientOptions.keepConnections = answer == Answer::keptProxy;
            // Allows as many idle connections as the proxy serves exchanges at once, so a full set
            // of finished backend calls fits under the limit.
            clientOptions.maxIdlePerEndpoint = exchanges;
            toBackend.emplace(net, clientOptions);
            // The backend call may take as long as the server's own handler timeout, so the proxy
            // adds no shorter limit.
            const auto budget = server->options().handlerTimeout;
            server->advertiseService(
                "127.0.0.1",
                0,
                [this, backendPort, budget](const Server::Peer&, const Message& request, Server::Responder responder) {
                    // Only starts the call and returns. The responder moves into the completion,
                    // which passes on either the backend's response unchanged or its error.
                    toBackend->asyncCall("127.0.0.1",
                                         backendPort,
                                         request,
                                         budget,
                                         [responder = std::move(responder)](const boost::system::error_code& error,
                                                                            const Message& response) mutable {
                                             if (error) {
                                                 responder.fail(error);
                                             } else {
                                                 responder.respond(response);
                                             }
                                         });
                },
                onError);
            break;
        }
        }
        // Port 0 let the system choose a free port, so the real one is known only after
        // advertising.
        listenPort = server->localEndpoint().port();
    }

    AnsweringServer(const AnsweringServer&) = delete;
    AnsweringServer& operator=(const AnsweringServer&) = delete;

    // The order matters. The server stops first, then the pool finishes the jobs it already has,
    // whose responders belong to that server, and only then is the server released.
    ~AnsweringServer()
    {
        server->stop();
        if (pool) {
            pool->join(); // every responder answers before the server goes
        }
        server.reset(); // before the Networking goes
    }

    std::uint16_t port() const { return listenPort; }
    std::uint64_t errors() const { return failed.load(); }

private:
    // Members are destroyed in reverse order. The client therefore goes before the Networking it
    // was built on, while the error counter and the pool, which callbacks use, outlive that
    // Networking.
    std::atomic<std::uint64_t> failed{0};
    std::optional<boost::asio::thread_pool> pool;
    networking::Networking net;
    std::optional<Client> toBackend;
    Server::Ptr server;
    std::uint16_t listenPort = 0;
};

// Takes the error count as a function because it has to be read after the run. That function
// refers to servers in the calling scope, so they must stay alive until this returns.
RunResult runRawCallers(const std::string& what,
                        std::uint16_t port,
                        int callers,
                        std::uint64_t perCaller,
                        std::uint64_t warmup,
                        const std::function<std::uint64_t()>& serverErrors)
{
    // Lives until the function returns, so it spans the callers, the settling and the reading of
    // the errors.
    Watchdog watchdog("answer-later run \"" + what + "\"");
    auto run = runCallers(
        [port] {
            return rawCaller(port);
        },
        callers,
        perCaller,
        warmup);
    // Comes before the error count is read, so errors reported in the meantime are still included.
    settle();
    run.serverErrors = serverErrors();
    return run;
}

/// A section variant: raw callers against a fresh AnsweringServer.
SectionVariant against(const std::string& name,
                       networking::WaitPolicy policy,
                       std::size_t exchanges,
                       Answer answer,
                       int poolThreads,
                       int callers,
                       std::uint64_t perCaller,
                       std::uint64_t warmup)
{
    // The variant holds a bare pointer to the characters while its callable captures the
    // shared_ptr. Copying the variant shares the string instead of moving it, so the pointer stays
    // valid.
    auto label = std::make_shared<std::string>(name);
    // Captures by value, because the callable runs after this function has returned.
    return {label->c_str(), [=] {
                // A new server for each run, so no connections or error counts carry over from the
                // previous one. It is destroyed after the result has been built.
                AnsweringServer server(policy, exchanges, answer, poolThreads);
                return runRawCallers(*label, server.port(), callers, perCaller, warmup, [&server] {
                    return server.errors();
                });
            }};
}

/// The names outlive the section's variants, which point into them.
std::vector<std::shared_ptr<std::string>> names;

const char* keep(const std::string& name)
{
    // The vector may reallocate as it grows, but that moves only the shared_ptrs. The strings stay
    // in place, so pointers handed out earlier remain good.
    names.push_back(std::make_shared<std::string>(name));
    return names.back()->c_str();
}

// Pairs variants[i] with result.rows[i], so both must come from the same runSectionRounds call.
// The ratio column is the median of the per-round ratios, not a ratio of the two medians shown
// beside it.
void printTable(const std::vector<SectionVariant>& variants, const SectionResult& result)
{
    std::printf("| server | calls/s | ratio to first | p50 µs | p99 µs | CPU µs per call | failed |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|\n");
    for (std::size_t i = 0; i < variants.size(); ++i) {
        const auto& row = result.rows[i];
        std::printf("| %s | %.0f | %.2f | %.0f | %.0f | %.1f | %llu |\n",
                    variants[i].name,
                    medianOf(row, &RunResult::callsPerSecond),
                    median(row.throughputRatios),
                    medianOf(row, &RunResult::p50Us),
                    medianOf(row, &RunResult::p99Us),
                    medianOf(row, &RunResult::cpuPerCall) * 1e6,
                    static_cast<unsigned long long>(row.failed()));
    }
}

std::uint64_t runSlowWork(const Options& options, networking::WaitPolicy policy)
{
    // The total is split evenly and rounded down: 1000 calls over 64 callers are 15 each, 960 in
    // all, and the heading prints that product. Below 64 each caller still makes one. The warm-up
    // has no such minimum and may be 0.
    const auto perCaller = std::max<std::uint64_t>(1, options.calls / SLOW_WORK_CALLERS);
    const auto warmup = options.warmup / SLOW_WORK_CALLERS;
    std::vector<SectionVariant> variants{against(keep("returning callback, 1 ms on the loop, N=64"),
                                                 policy,
                                                 CONCURRENT_EXCHANGES,
                                                 Answer::returningAfterWork,
                                                 0,
                                                 SLOW_WORK_CALLERS,
                                                 perCaller,
                                                 warmup)};
    for (const int threads : POOL_SIZES) {
        variants.push_back(against(keep("responder, 1 ms on a pool of " + std::to_string(threads) + ", N=64"),
                                   policy,
                                   CONCURRENT_EXCHANGES,
                                   Answer::poolAfterWork,
                                   threads,
                                   SLOW_WORK_CALLERS,
                                   perCaller,
                                   warmup));
    }
    const auto result = runSectionRounds(variants, options.rounds, SLOW_WORK_CALLERS);
    std::printf("\nA handler that spends 1 ms (a sleep), %d raw callers, %s, %llu timed calls per run, %d "
                "round(s); ratios to the returning callback in the same round, medians over rounds.\n\n",
                SLOW_WORK_CALLERS,
                policyName(policy),
                static_cast<unsigned long long>(perCaller * SLOW_WORK_CALLERS),
                options.rounds);
    printTable(variants, result);
    // Read after all rounds, when the callers of every variant have finished.
    const double slept = workClock().meanSeconds();
    std::printf("\nSlow-work targets (the 1 ms sleeps took %.3f ms on average):\n\n", slept * 1e3);
    for (std::size_t i = 0; i < sizeof POOL_SIZES / sizeof POOL_SIZES[0]; ++i) {
        // Row 0 is the returning callback, hence the offset of one.
        const double rate = medianOf(result.rows[1 + i], &RunResult::callsPerSecond);
        // W threads that each finish one sleep per millisecond can reach W / 0.001 calls a second,
        // and 90% of that is asked for: 3600 for W = 4, 14400 for W = 16.
        const double target = 0.9 * POOL_SIZES[i] / 0.001;
        // The same target for sleeps as long as they really were. At a mean of 1.1 ms, W = 4 needs
        // 0.9 x 4 / 0.0011, about 3273. Without any recorded sleep the target is 0.
        const double measuredTarget = slept > 0 ? 0.9 * POOL_SIZES[i] / slept : 0;
        std::printf("- W=%d: calls/s >= 0.9 x W / 1 ms = %.0f: %.0f, %s; >= 0.9 x W / the sleep's %.3f ms = "
                    "%.0f: %s\n",
                    POOL_SIZES[i],
                    target,
                    rate,
                    status(rate >= target),
                    slept * 1e3,
                    measuredTarget,
                    status(rate >= measuredTarget));
    }
    std::printf("- returning callback (reported, no target): %.0f calls/s\n",
                medianOf(result.rows[0], &RunResult::callsPerSecond));
    return result.failures;
}

std::uint64_t runProxy(const Options& options, networking::WaitPolicy policy)
{
    const auto perCaller = std::max<std::uint64_t>(1, options.calls / PROXY_CALLERS);
    const auto warmup = options.warmup / PROXY_CALLERS;
    // The backend keeps connections: for the raw callers, which close after
    // each call, that changes nothing; the kept proxy reuses its own.
    const auto viaProxy = [=](const char* name, Answer answer) {
        // The name is stored as a bare pointer, so callers must pass a string that outlives the
        // variants, as the literals below do.
        return SectionVariant{name, [=] {
                                  // The backend comes first because the proxy needs its port. It
                                  // is also destroyed last, so the proxy shuts down while its
                                  // backend still exists.
                                  AnsweringServer backend(
                                      policy, CONCURRENT_EXCHANGES, Answer::returning, 0, 0, true);
                                  AnsweringServer proxy(policy, CONCURRENT_EXCHANGES, answer, 0, backend.port());
                                  // Adds the errors of both servers, so a failure behind the proxy
                                  // shows up in the run too.
                                  return runRawCallers(name, proxy.port(), PROXY_CALLERS, perCaller, warmup, [&] {
                                      return backend.errors() + proxy.errors();
                                  });
                              }};
    };
    const std::vector<SectionVariant> variants{
        {"callers -> backend (N=64)",
         [=] {
             // Configured exactly like the backend behind the proxies, so the ratio reflects the
             // proxy and not a different backend.
             AnsweringServer backend(policy, CONCURRENT_EXCHANGES, Answer::returning, 0, 0, true);
             return runRawCallers("backend", backend.port(), PROXY_CALLERS, perCaller, warmup, [&backend] {
                 return backend.errors();
             });
         }},
        viaProxy("callers -> proxy (N=64, asyncCall) -> backend (N=64)", Answer::proxy),
        viaProxy("callers -> proxy (N=64, asyncCall, kept connections) -> backend (N=64)", Answer::keptProxy),
    };
    const auto result = runSectionRounds(variants, options.rounds, PROXY_CALLERS);
    std::printf("\nA proxy, %d raw callers, %s, %llu timed calls per run, %d round(s); one Networking per "
                "server; CPU of the whole process (callers included); ratios to the backend called "
                "directly in the same round, medians over rounds.\n\n",
                PROXY_CALLERS,
                policyName(policy),
                static_cast<unsigned long long>(perCaller * PROXY_CALLERS),
                options.rounds);
    printTable(variants, result);
    std::printf("\nProxy target:\n\n");
    for (const std::size_t row : {std::size_t{1}, std::size_t{2}}) {
        // A proxied call takes two exchanges where a direct one takes one. With 20000 direct and
        // 11000 proxied calls a second in a round, the ratio is 0.55 and meets the target.
        const double ratio = median(result.rows[row].throughputRatios);
        std::printf("- %s: calls/s >= 0.50 x the backend called directly: %.2f, %s (CPU per call %.1f µs "
                    "against %.1f µs)\n",
                    row == 1 ? "a connection per backend call" : "kept connections to the backend",
                    ratio,
                    status(ratio >= 0.5),
                    medianOf(result.rows[row], &RunResult::cpuPerCall) * 1e6,
                    medianOf(result.rows[0], &RunResult::cpuPerCall) * 1e6);
    }
    return result.failures;
}

std::uint64_t runAtOnce(const Options& options, networking::WaitPolicy policy)
{
    const auto perCaller = std::max<std::uint64_t>(1, options.calls / AT_ONCE_CALLERS);
    const auto warmup = options.warmup / AT_ONCE_CALLERS;
    std::uint64_t failures = 0;
    std::printf("\nThe responder answering inside the callback against the returning callback, %d raw callers, "
                "%s, %llu timed calls per run, %d round(s); ratios to the returning callback in the same "
                "round, medians over rounds.\n",
                AT_ONCE_CALLERS,
                policyName(policy),
                static_cast<unsigned long long>(perCaller * AT_ONCE_CALLERS),
                options.rounds);
    std::vector<double> ratios;
    // Each limit gets its own baseline, so a ratio compares two servers with the same number of
    // exchanges. The order fixes the meaning of ratios[0] and ratios[1] below.
    for (const std::size_t exchanges : {std::size_t{1}, CONCURRENT_EXCHANGES}) {
        const auto n = std::to_string(exchanges);
        const std::vector<SectionVariant> variants{
            against(keep("returning callback, N=" + n), policy, exchanges, Answer::returning, 0, AT_ONCE_CALLERS,
                    perCaller, warmup),
            against(keep("responder, respond() inside the callback, N=" + n), policy, exchanges, Answer::atOnce, 0,
                    AT_ONCE_CALLERS, perCaller, warmup),
        };
        const auto result = runSectionRounds(variants, options.rounds, AT_ONCE_CALLERS);
        failures += result.failures;
        std::printf("\n");
        printTable(variants, result);
        ratios.push_back(median(result.rows[1].throughputRatios));
    }
    std::printf("\nResponder targets:\n\n");
    std::printf("- N=1, K=%d: calls/s >= 0.95 x the returning callback: %.2f, %s\n",
                AT_ONCE_CALLERS,
                ratios[0],
                status(ratios[0] >= 0.95));
    // The 64 is plain text here, while the run used CONCURRENT_EXCHANGES, so the two must be kept
    // in step.
    std::printf("- N=64, K=%d: calls/s >= 0.95 x the returning callback: %.2f, %s\n",
                AT_ONCE_CALLERS,
                ratios[1],
                status(ratios[1] >= 0.95));
    return failures;
}

} // namespace

std::uint64_t runAnswerLater(const Options& options)
{
    // Needs at least one policy, since front() on an empty list is undefined. Further policies are
    // not used in this section.
    const auto policy = options.policies.front();
    std::uint64_t failures = 0;
    // The parts run one after another, so their servers never compete with each other for the CPU.
    failures += runSlowWork(options, policy);
    failures += runProxy(options, policy);
    failures += runAtOnce(options, policy);
    return failures;
}

} // namespace bench
