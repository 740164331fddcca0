// One exchange on loopback (connect, 9-byte request, 9-byte response, close),
// timed for plain POSIX sockets and for the library's Client and Server, at
// 1, 4, 8 and 16 concurrent callers (and 64 and 256 calls in flight for the
// asynchronous callers) and under both wait policies, interleaved round by
// round so that every configuration sees the same machine load. Then the
// runs against a Server whose exchanges overlap, and the long runs. Prints
// Markdown tables.
//
//   networking-bench            the full run (a few minutes)
//   networking-bench --smoke    a tiny run of everything; non-zero on any failure
//   networking-bench --help     the other flags

#include <networking/Networking.hpp>
#include <networking/ServiceClient.hpp>
#include <networking/ServiceServer.hpp>

#include "AllocationCounter.hpp"
#include "AsyncCallers.hpp"
#include "PlatoonCreateNetworkService.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Message = protocol::PlatoonCreateNetworkMessage;
using Service = protocol::PlatoonCreateNetworkService;
using Server = networking::service::Server<Service>;
using Client = networking::service::Client<Service>;

constexpr std::size_t WIRE_SIZE = Message::WIRE_SIZE;
constexpr protocol::PlatoonId PLATOON = 0x0A0B0C0D;
const boost::posix_time::time_duration CALL_BUDGET = boost::posix_time::seconds(5);
// How long one run may take before the process gives up (--smoke: 20 s).
std::chrono::seconds runLimit(120);

// ---------------------------------------------------------------------------
// The wire bytes, built by hand for the raw peers so that they allocate nothing.

using Wire = std::array<unsigned char, WIRE_SIZE>;

void put32(Wire& wire, std::size_t offset, std::uint32_t value)
{
    for (std::size_t i = 0; i < 4; ++i) {
        wire[offset + i] = static_cast<unsigned char>((value >> (8 * i)) & 0xFFu);
    }
}

Wire rawRequest(protocol::VehicleId vehicleId)
{
    Wire wire{};
    put32(wire, 0, vehicleId);
    wire[4] = protocol::messageTypes::FOLLOWER_REQUEST;
    return wire;
}

// What both servers answer: the caller's vehicle accepted into PLATOON.
Wire rawResponse(const Wire& request)
{
    Wire wire = request;
    wire[4] = protocol::messageTypes::ACCEPT_RESPONSE;
    put32(wire, 5, PLATOON);
    return wire;
}

bool readFull(int fd, unsigned char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t got = ::read(fd, data, size);
        if (got > 0) {
            data += got;
            size -= static_cast<std::size_t>(got);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

bool writeFull(int fd, const unsigned char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t put = ::send(fd, data, size, MSG_NOSIGNAL);
        if (put > 0) {
            data += put;
            size -= static_cast<std::size_t>(put);
        } else if (put < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// ---------------------------------------------------------------------------
// Servers

/// The floor: one thread, one connection at a time, blocking calls only.
class RawServer
{
public:
    RawServer()
    {
        listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        auto address = loopback(0);
        socklen_t length = sizeof address;
        // Accepted sockets inherit these, so a stalled peer costs at most 2 s.
        const timeval limit{2, 0};
        if (listenFd < 0 || ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            ::setsockopt(listenFd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
            ::setsockopt(listenFd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
            ::bind(listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listenFd, SOMAXCONN) != 0 ||
            ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            const int error = errno;
            if (listenFd >= 0) {
                ::close(listenFd);
            }
            throw std::runtime_error(std::string("raw server: ") + std::strerror(error));
        }
        listenPort = ntohs(address.sin_port);
        thread = std::thread([this] {
            serve();
        });
    }

    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    ~RawServer()
    {
        stopping = true;
        ::shutdown(listenFd, SHUT_RDWR); // wakes the blocked accept
        thread.join();
        ::close(listenFd);
    }

    std::uint16_t port() const { return listenPort; }
    std::uint64_t errors() const { return failed.load(); }

private:
    void serve()
    {
        while (!stopping) {
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (stopping) {
                    return;
                }
                if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
                    ++failed;
                }
                continue;
            }
            Wire request{};
            bool ok = readFull(fd, request.data(), request.size());
            if (ok) {
                const Wire response = rawResponse(request);
                ok = writeFull(fd, response.data(), response.size());
            }
            if (!ok) {
                ++failed;
            }
            ::close(fd);
        }
    }

    int listenFd = -1;
    std::uint16_t listenPort = 0;
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> failed{0};
    std::thread thread;
};

/// The library's Server on a Networking of its own, with the same answer.
class LibraryServer
{
public:
    LibraryServer(networking::WaitPolicy policy, std::size_t exchanges)
        : net(policy), server(Server::create(net, options(exchanges)))
    {
        server->advertiseService(
            "127.0.0.1",
            0,
            [](const Server::Endpoint&, const Message& request) {
                return Message::acceptResponse(request.getVehicleId(), PLATOON);
            },
            [this](const boost::system::system_error&) {
                ++failed;
            });
        listenPort = server->localEndpoint().port();
    }

    LibraryServer(const LibraryServer&) = delete;
    LibraryServer& operator=(const LibraryServer&) = delete;

    ~LibraryServer()
    {
        server->stop();
        server.reset(); // before the Networking goes
    }

    std::uint16_t port() const { return listenPort; }
    std::uint64_t errors() const { return failed.load(); }

private:
    static Server::Options options(std::size_t exchanges)
    {
        Server::Options serverOptions;
        serverOptions.maxConcurrentExchanges = exchanges;
        return serverOptions;
    }

    std::atomic<std::uint64_t> failed{0}; // outlives the loop that reports into it
    networking::Networking net;
    Server::Ptr server;
    std::uint16_t listenPort = 0;
};

// ---------------------------------------------------------------------------
// Callers: each returns whether the exchange completed with the right answer.

bool rawCall(std::uint16_t port, protocol::VehicleId vehicleId)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const auto address = loopback(port);
    const Wire request = rawRequest(vehicleId);
    Wire response{};
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                    writeFull(fd, request.data(), request.size()) &&
                    readFull(fd, response.data(), response.size()) && response == rawResponse(request);
    ::close(fd);
    return ok;
}

bool answered(const Message& response, protocol::VehicleId vehicleId)
{
    return response.getVehicleId() == vehicleId &&
           response.getMessageType() == protocol::messageTypes::ACCEPT_RESPONSE &&
           response.getPlatoonId() == PLATOON;
}

// ---------------------------------------------------------------------------
// Configurations

struct Configuration
{
    int number;
    const char* name;
    bool rawServer;
    bool rawClient;              // no client Networking in the Setup
    std::size_t serverExchanges; // the Server's maxConcurrentExchanges
};

const Configuration CONFIGURATIONS[] = {
    {1, "raw client, raw server", true, true, 1},
    {2, "Client::call(resolved list), raw server", true, false, 1},
    {3, "Client::call(\"127.0.0.1\", port), raw server", true, false, 1},
    {4, "raw client, Server", false, true, 1},
    {5, "Client, Server (two Networkings)", false, false, 1},
    // K calls in flight from one thread; the caller brings its own loop.
    {6, "Client::asyncCall, K in flight on one thread, raw server", true, true, 1},
    {7, "Client::asyncCall, K in flight on one thread, Server", false, true, 1},
    {8, "plain Asio async client, K in flight on one thread, raw server", true, true, 1},
    // Configuration 5 without the one-exchange-at-a-time bound of the server.
    {9, "Client, Server with maxConcurrentExchanges=64", false, false, 64},
};
constexpr int CONFIGURATION_COUNT = 9;

bool isAsync(int config)
{
    return config >= 6 && config <= 8;
}

/// Configurations 1 and 8 use no library, so the wait policy does not apply.
bool usesLibrary(int config)
{
    return config != 1 && config != 8;
}

const Configuration& configuration(int number)
{
    return CONFIGURATIONS[number - 1];
}

/// Makes one caller's exchange function for a configuration. Whatever a
/// caller needs before its first call (its Client, a resolved list) is made
/// here, outside the timed part.
std::function<bool(protocol::VehicleId)>
makeCaller(int config, std::uint16_t port, networking::Networking* clientNet)
{
    switch (config) {
    case 1:
    case 4:
        return [port](protocol::VehicleId vehicleId) {
            return rawCall(port, vehicleId);
        };
    case 2: {
        Client::Resolver resolver(clientNet->getIoService());
        auto endpoints = resolver.resolve("127.0.0.1", std::to_string(port));
        return [client = Client(*clientNet), endpoints](protocol::VehicleId vehicleId) mutable {
            return answered(client.call(endpoints.begin(), Message::followerRequest(vehicleId), CALL_BUDGET),
                            vehicleId);
        };
    }
    default:
        return [client = Client(*clientNet), port](protocol::VehicleId vehicleId) mutable {
            return answered(client.call("127.0.0.1", port, Message::followerRequest(vehicleId), CALL_BUDGET),
                            vehicleId);
        };
    }
}

// ---------------------------------------------------------------------------
// Process figures

struct Usage
{
    double cpuSeconds = 0;
    long contextSwitches = 0;
    long involuntarySwitches = 0;
    std::uint64_t allocations = 0;

    static Usage now()
    {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        auto seconds = [](const timeval& value) {
            return double(value.tv_sec) + double(value.tv_usec) / 1e6;
        };
        Usage result;
        result.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
        result.contextSwitches = usage.ru_nvcsw + usage.ru_nivcsw;
        result.involuntarySwitches = usage.ru_nivcsw;
        result.allocations = bench::allocationCount();
        return result;
    }

    /// What the process used from `before` to `after`.
    static Usage between(const Usage& before, const Usage& after)
    {
        Usage used;
        used.cpuSeconds = after.cpuSeconds - before.cpuSeconds;
        used.contextSwitches = after.contextSwitches - before.contextSwitches;
        used.involuntarySwitches = after.involuntarySwitches - before.involuntarySwitches;
        used.allocations = after.allocations - before.allocations;
        return used;
    }
};

int openDescriptors()
{
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    ::closedir(dir);
    return count - 1; // the directory's own descriptor
}

long residentKiB()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

std::string cpuModel()
{
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("model name", 0) == 0) {
            const auto colon = line.find(':');
            return colon == std::string::npos ? line : line.substr(colon + 2);
        }
    }
    return "unknown";
}

/// Ends the process if a run has not finished within its limit, so that a
/// hung exchange can never keep the benchmark (or CI) waiting.
class Watchdog
{
public:
    explicit Watchdog(std::string what)
        : thread([this, what = std::move(what)] {
              std::unique_lock<std::mutex> lock(mutex);
              if (!condition.wait_for(lock, runLimit, [this] {
                      return done;
                  })) {
                  std::fprintf(stderr, "networking-bench: %s did not finish in time\n", what.c_str());
                  std::_Exit(3);
              }
          })
    {}

    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        condition.notify_one();
        thread.join();
    }

private:
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;
    std::thread thread;
};

// ---------------------------------------------------------------------------
// One run: K callers, each making its share of the calls.

struct RunResult
{
    std::uint64_t calls = 0;
    std::uint64_t failures = 0;
    std::uint64_t serverErrors = 0;
    double seconds = 0;
    double p50Us = 0;
    double p99Us = 0;
    Usage used;

    double callsPerSecond() const { return seconds > 0 ? double(calls) / seconds : 0; }
};

double percentile(std::vector<float>& values, double fraction)
{
    if (values.empty()) {
        return 0;
    }
    const auto index = static_cast<std::size_t>(fraction * double(values.size() - 1) + 0.5);
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
    return values[index];
}

/// Fills in a run's figures from the latencies of its timed calls.
void summarise(RunResult& run, std::vector<float>& latenciesUs, Clock::duration elapsed, const Usage& used)
{
    run.calls = latenciesUs.size();
    run.seconds = std::chrono::duration<double>(elapsed).count();
    run.p50Us = percentile(latenciesUs, 0.50);
    run.p99Us = percentile(latenciesUs, 0.99);
    run.used = used;
}

/// The servers and the client loop of one run, torn down in the right order.
struct Setup
{
    std::unique_ptr<RawServer> rawServer;
    std::unique_ptr<LibraryServer> libraryServer;
    std::unique_ptr<networking::Networking> clientNet;

    Setup(const Configuration& config, networking::WaitPolicy policy, std::size_t serverExchanges)
    {
        if (config.rawServer) {
            rawServer = std::make_unique<RawServer>();
        } else {
            libraryServer = std::make_unique<LibraryServer>(policy, serverExchanges);
        }
        if (!config.rawClient) {
            clientNet = std::make_unique<networking::Networking>(policy);
        }
    }

    ~Setup()
    {
        clientNet.reset(); // no client is left calling
        rawServer.reset();
        libraryServer.reset();
    }

    std::uint16_t port() const { return rawServer ? rawServer->port() : libraryServer->port(); }
    std::uint64_t serverErrors() const { return rawServer ? rawServer->errors() : libraryServer->errors(); }
};

/// Runs the callers' threads: warm-up, a common start, the timed calls.
/// `between` runs on the main thread once all callers are done with their
/// timed calls and before they exit (the long run samples memory there).
RunResult runCallers(const Setup& setup,
                     int config,
                     int callers,
                     std::uint64_t callsPerCaller,
                     std::uint64_t warmupPerCaller,
                     const std::function<void()>& beforeStart = {},
                     const std::function<void()>& between = {})
{
    struct PerCaller
    {
        std::vector<float> latenciesUs;
        std::uint64_t failures = 0;
        Clock::time_point finish;
    };
    std::vector<PerCaller> results(static_cast<std::size_t>(callers));
    std::atomic<int> ready{0};
    // The main thread, and each caller that is done, sleep on these while
    // the others run, so that they add no wake-ups of their own to the figures.
    std::mutex finishMutex;
    std::condition_variable finishCondition;
    std::condition_variable releaseCondition;
    int finished = 0;
    bool released = false;
    std::atomic<bool> go{false};

    std::vector<std::thread> threads;
    for (int index = 0; index < callers; ++index) {
        threads.emplace_back([&, index] {
            auto& mine = results[static_cast<std::size_t>(index)];
            // Filled in now, so that its pages are resident before the timed
            // calls and the long run's memory figures show only the library.
            mine.latenciesUs.assign(callsPerCaller, 0.0f);
            std::function<bool(protocol::VehicleId)> call;
            try {
                call = makeCaller(config, setup.port(), setup.clientNet.get());
            } catch (const std::exception&) {
                call = [](protocol::VehicleId) {
                    return false; // every call of this caller counts as failed
                };
            }
            const auto base = static_cast<protocol::VehicleId>(index + 1) << 24;
            auto once = [&](std::uint64_t n) {
                const auto vehicleId = base | static_cast<protocol::VehicleId>(n & 0xFFFFFFu);
                try {
                    return call(vehicleId);
                } catch (const std::exception&) {
                    return false;
                }
            };
            for (std::uint64_t n = 0; n < warmupPerCaller; ++n) {
                mine.failures += once(n) ? 0 : 1;
            }
            ++ready;
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (std::uint64_t n = 0; n < callsPerCaller; ++n) {
                const auto start = Clock::now();
                const bool ok = once(n);
                const auto end = Clock::now();
                mine.latenciesUs[n] = std::chrono::duration<float, std::micro>(end - start).count();
                mine.failures += ok ? 0 : 1;
            }
            mine.finish = Clock::now();
            std::unique_lock<std::mutex> lock(finishMutex);
            if (++finished == callers) {
                finishCondition.notify_one();
            }
            releaseCondition.wait(lock, [&] {
                return released;
            });
        });
    }

    while (ready.load() < callers) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (beforeStart) {
        beforeStart();
    }
    const Usage before = Usage::now();
    const auto start = Clock::now();
    go = true;
    {
        std::unique_lock<std::mutex> lock(finishMutex);
        finishCondition.wait(lock, [&] {
            return finished == callers;
        });
    }
    const Usage after = Usage::now();
    if (between) {
        between();
    }
    {
        std::lock_guard<std::mutex> lock(finishMutex);
        released = true;
    }
    releaseCondition.notify_all();
    for (auto& thread : threads) {
        thread.join();
    }

    RunResult run;
    std::vector<float> latencies;
    Clock::time_point last = start;
    for (auto& mine : results) {
        latencies.insert(latencies.end(), mine.latenciesUs.begin(), mine.latenciesUs.end());
        run.failures += mine.failures;
        last = std::max(last, mine.finish);
    }
    summarise(run, latencies, last - start, Usage::between(before, after));
    return run;
}

const char* policyName(networking::WaitPolicy policy)
{
    return policy == networking::WaitPolicy::spin ? "spin" : "backoff";
}

/// As runCallers, for the configurations that keep `inFlight` calls going
/// from one thread (bench/AsyncCallers.cpp).
RunResult runAsync(const Setup& setup,
                   int config,
                   networking::WaitPolicy policy,
                   int inFlight,
                   std::uint64_t calls,
                   std::uint64_t warmupCalls,
                   const std::function<void()>& beforeStart = {},
                   const std::function<void()>& between = {})
{
    bench::AsyncRunPlan plan;
    plan.caller = config == 8 ? bench::AsyncCaller::plainAsio : bench::AsyncCaller::library;
    plan.policy = policy;
    plan.port = setup.port();
    plan.expectedPlatoon = PLATOON;
    plan.inFlight = inFlight;
    plan.calls = calls;
    plan.warmupCalls = warmupCalls;
    plan.budget = std::chrono::milliseconds(CALL_BUDGET.total_milliseconds());
    Usage before;
    Usage after;
    auto async = bench::runAsyncCalls(
        plan,
        [&] {
            if (beforeStart) {
                beforeStart();
            }
            before = Usage::now();
        },
        [&] {
            after = Usage::now();
            if (between) {
                between();
            }
        });
    RunResult run;
    run.failures = async.failures;
    summarise(run, async.latenciesUs, async.finish - async.start, Usage::between(before, after));
    return run;
}

RunResult runOnce(int config,
                  networking::WaitPolicy policy,
                  int callers,
                  std::uint64_t totalCalls,
                  std::uint64_t warmupCalls)
{
    Watchdog watchdog("configuration " + std::to_string(config) + " at K=" + std::to_string(callers));
    const auto perCaller = std::max<std::uint64_t>(1, totalCalls / static_cast<std::uint64_t>(callers));
    const auto warmup = warmupCalls / static_cast<std::uint64_t>(callers);
    RunResult run;
    {
        Setup setup(configuration(config), policy, configuration(config).serverExchanges);
        run = isAsync(config) ? runAsync(setup, config, policy, callers, totalCalls, warmupCalls)
                              : runCallers(setup, config, callers, perCaller, warmup);
        // Every connection has ended on the caller's side; let the server
        // finish its side before its errors are read.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        run.serverErrors = setup.serverErrors();
    }
    return run;
}

// ---------------------------------------------------------------------------
// Reporting

std::string fixed(double value, int decimals)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

double median(std::vector<double> values)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

struct Options
{
    bool smoke = false;
    int rounds = 7;
    std::uint64_t calls = 4000;
    std::uint64_t warmup = 400;
    std::uint64_t longCalls = 200000;
    int longCallers = 4;
    int asyncLongInFlight = 64;
    std::vector<int> ks{1, 4, 8, 16};
    std::vector<int> asyncKs{64, 256}; // further Ks for configurations 1 and 6 to 8 only
    std::vector<int> configs{1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::vector<networking::WaitPolicy> policies{networking::WaitPolicy::spin,
                                                 networking::WaitPolicy::backoff};
    bool concurrentServer = true;

    bool runsAt(int config, int callers) const
    {
        auto in = [callers](const std::vector<int>& values) {
            return std::find(values.begin(), values.end(), callers) != values.end();
        };
        // Configuration 1 is the reference of the asynchronous ones there.
        const bool anyAsync = std::any_of(configs.begin(), configs.end(), isAsync);
        return in(ks) || (in(asyncKs) && (isAsync(config) || (config == 1 && anyAsync)));
    }

    std::vector<int> allKs() const
    {
        std::vector<int> values = ks;
        values.insert(values.end(), asyncKs.begin(), asyncKs.end());
        std::sort(values.begin(), values.end());
        values.erase(std::unique(values.begin(), values.end()), values.end());
        return values;
    }
};

std::vector<int> parseList(const std::string& text, int low, int high)
{
    std::vector<int> values;
    std::size_t position = 0;
    while (position <= text.size()) {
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

void usage()
{
    std::printf(
        "usage: networking-bench [--smoke] [--rounds N] [--calls N] [--warmup N]\n"
        "                        [--long-calls N] [--long-k K] [--async-long-k K] [--ks 1,4,8,16]\n"
        "                        [--async-ks 64,256] [--configs 1,...,9] [--policy spin|backoff|both]\n"
        "                        [--no-concurrent-server]\n"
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
        "  --no-concurrent-server  skip the runs against overlapping exchanges\n");
}

Options parseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw std::invalid_argument(flag + " needs a value");
            }
            return argv[++i];
        };
        if (flag == "--smoke") {
            options.smoke = true;
            options.rounds = 1;
            options.calls = 128;
            options.warmup = 32;
            options.longCalls = 3000;
            runLimit = std::chrono::seconds(20);
        } else if (flag == "--rounds") {
            options.rounds = std::max(1, std::stoi(value()));
        } else if (flag == "--calls") {
            options.calls = std::max<std::uint64_t>(1, std::stoull(value()));
        } else if (flag == "--warmup") {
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
            options.configs = parseList(value(), 1, CONFIGURATION_COUNT);
        } else if (flag == "--no-concurrent-server") {
            options.concurrentServer = false;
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
            usage();
            std::exit(0);
        } else {
            throw std::invalid_argument("unknown flag " + flag);
        }
    }
    return options;
}

struct Row
{
    std::vector<RunResult> runs;
    std::vector<double> throughputRatios;
    std::vector<double> p99Ratios;
    std::vector<double> cpuRatios;
};

/// A row of the table: callers, configuration, and the wait policy of the
/// library's Networkings (none for configuration 1, which uses no library).
struct RowKey
{
    int callers;
    int config;
    int policy; // -1 for configuration 1, else the WaitPolicy's value

    bool operator<(const RowKey& other) const
    {
        return std::tie(callers, policy, config) < std::tie(other.callers, other.policy, other.config);
    }
};

int policyKey(int config, networking::WaitPolicy policy)
{
    return usesLibrary(config) ? static_cast<int>(policy) : -1;
}

double cpuPerCall(const RunResult& run)
{
    return run.used.cpuSeconds / double(std::max<std::uint64_t>(run.calls, 1));
}

void printMachine(const Options& options)
{
    utsname system{};
    ::uname(&system);
    std::printf("Machine: %u logical CPUs, %s, Linux %s\n\n",
                std::thread::hardware_concurrency(),
                cpuModel().c_str(),
                system.release);
    std::printf("Each run: %llu timed calls shared among K callers (after %llu untimed), %d round(s) "
                "interleaved; medians over rounds. Ratios are to configuration 1 at the same K in the same "
                "round.\n\n",
                static_cast<unsigned long long>(options.calls),
                static_cast<unsigned long long>(options.warmup),
                options.rounds);
}

/// A long run: many calls of one configuration, watching memory and descriptors.
struct LongRunPlan
{
    int config;
    int callers; // threads, or calls in flight for an asynchronous configuration
    std::size_t serverExchanges;
    networking::WaitPolicy policy;

    std::string name() const
    {
        std::string text = "configuration " + std::to_string(config);
        if (serverExchanges != configuration(config).serverExchanges) {
            text += " against Server N=" + std::to_string(serverExchanges);
        }
        return text + ", " + policyName(policy) + ", K=" + std::to_string(callers);
    }
};

struct LongRun
{
    LongRunPlan plan;
    RunResult run;
    long residentBeforeKiB = 0;
    long residentAfterKiB = 0;
    int descriptorsBefore = 0;
    int descriptorsAfter = 0;
    int descriptorsAtStart = 0;
    int descriptorsAtEnd = 0;
};

LongRun runLong(const Options& options, const LongRunPlan& plan, int descriptorsAtStart)
{
    Watchdog watchdog("the long run of " + plan.name());
    LongRun result;
    result.plan = plan;
    result.descriptorsAtStart = descriptorsAtStart;
    const auto callers = static_cast<std::uint64_t>(plan.callers);
    const auto perCaller = std::max<std::uint64_t>(1, options.longCalls / callers);
    const auto warmupPerCaller = std::max<std::uint64_t>(options.warmup / callers, 50);
    {
        Setup setup(configuration(plan.config), plan.policy, plan.serverExchanges);
        const auto before = [&] {
            result.residentBeforeKiB = residentKiB();
            result.descriptorsBefore = openDescriptors();
        };
        const auto after = [&] {
            // The server closes its side of the last connection on its own
            // loop thread just after the answer has gone out.
            const auto until = Clock::now() + std::chrono::seconds(1);
            while (openDescriptors() > result.descriptorsBefore && Clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            result.residentAfterKiB = residentKiB();
            result.descriptorsAfter = openDescriptors();
        };
        result.run =
            isAsync(plan.config)
                ? runAsync(setup,
                           plan.config,
                           plan.policy,
                           plan.callers,
                           options.longCalls,
                           warmupPerCaller * 4,
                           before,
                           after)
                : runCallers(setup, plan.config, plan.callers, perCaller, warmupPerCaller, before, after);
        result.run.serverErrors = setup.serverErrors();
    }
    result.descriptorsAtEnd = openDescriptors();
    return result;
}

void printLongRun(const LongRun& longRun)
{
    std::printf("\nLong run, %s: %llu calls in %.1f s (%.0f calls/s), %llu failed\n\n",
                longRun.plan.name().c_str(),
                static_cast<unsigned long long>(longRun.run.calls),
                longRun.run.seconds,
                longRun.run.callsPerSecond(),
                static_cast<unsigned long long>(longRun.run.failures + longRun.run.serverErrors));
    std::printf("| | before | after | change |\n|---|---:|---:|---:|\n");
    std::printf("| resident memory (KiB) | %ld | %ld | %+ld |\n",
                longRun.residentBeforeKiB,
                longRun.residentAfterKiB,
                longRun.residentAfterKiB - longRun.residentBeforeKiB);
    std::printf("| open descriptors | %d | %d | %+d |\n",
                longRun.descriptorsBefore,
                longRun.descriptorsAfter,
                longRun.descriptorsAfter - longRun.descriptorsBefore);
    std::printf("| open descriptors, whole program | %d (start) | %d (end) | %+d |\n",
                longRun.descriptorsAtStart,
                longRun.descriptorsAtEnd,
                longRun.descriptorsAtEnd - longRun.descriptorsAtStart);
}

/// A target on one row: at least `leastRatio` of raw calls/s, p99 at most
/// `mostP99` times raw, CPU per call at most `mostCpu` times raw (0: none).
struct Target
{
    networking::WaitPolicy policy;
    int callers;
    int config;
    double leastRatio;
    double mostP99;
    double mostCpu;
};

const Target TARGETS[] = {
    {networking::WaitPolicy::spin, 1, 2, 1.0, 1.5, 0},
    {networking::WaitPolicy::spin, 1, 5, 1.0, 1.5, 0},
    {networking::WaitPolicy::spin, 1, 3, 0.85, 0, 0},
    {networking::WaitPolicy::spin, 1, 4, 0.9, 0, 0},
    {networking::WaitPolicy::spin, 4, 2, 0.9, 2, 0},
    {networking::WaitPolicy::spin, 4, 5, 0.9, 2, 0},
    {networking::WaitPolicy::spin, 8, 2, 0.7, 3, 0},
    {networking::WaitPolicy::spin, 8, 5, 0.7, 3, 0},
    {networking::WaitPolicy::backoff, 1, 2, 0.8, 1.5, 1.5},
    {networking::WaitPolicy::backoff, 1, 5, 0.8, 1.5, 1.5},
    {networking::WaitPolicy::backoff, 16, 2, 0.7, 3, 2},
    {networking::WaitPolicy::backoff, 16, 5, 0.7, 3, 2},
    // The same as configuration 5, for a server whose exchanges overlap.
    {networking::WaitPolicy::spin, 1, 9, 1.0, 1.5, 0},
    {networking::WaitPolicy::spin, 4, 9, 0.9, 2, 0},
    {networking::WaitPolicy::spin, 8, 9, 0.7, 3, 0},
    {networking::WaitPolicy::backoff, 1, 9, 0.8, 1.5, 1.5},
    {networking::WaitPolicy::backoff, 16, 9, 0.7, 3, 2},
    // The asynchronous client, 16 calls in flight from one thread.
    {networking::WaitPolicy::spin, 16, 6, 0.9, 1.5, 1.0},
    {networking::WaitPolicy::backoff, 16, 6, 0.9, 1.5, 1.0},
};

void printTargets(const std::map<RowKey, Row>& rows)
{
    std::printf("\nTargets (medians of the per-round ratios to configuration 1):\n\n");
    for (const auto& target : TARGETS) {
        const auto found = rows.find({target.callers, target.config, static_cast<int>(target.policy)});
        if (found == rows.end() || found->second.throughputRatios.empty()) {
            continue;
        }
        const auto& row = found->second;
        const double ratio = median(row.throughputRatios);
        const double p99 = median(row.p99Ratios);
        const double cpu = median(row.cpuRatios);
        bool met = ratio >= target.leastRatio;
        std::string text = "calls/s " + fixed(ratio, 2) + " (>= " + fixed(target.leastRatio, 2) + ")";
        if (target.mostP99 > 0) {
            met = met && p99 <= target.mostP99;
            text += ", p99 " + fixed(p99, 2) + " (<= " + fixed(target.mostP99, 1) + ")";
        }
        if (target.mostCpu > 0) {
            met = met && cpu <= target.mostCpu;
            text += ", CPU per call " + fixed(cpu, 2) + " (<= " + fixed(target.mostCpu, 1) + ")";
        }
        std::printf("- %s, K=%d, configuration %d: %s: %s\n",
                    policyName(target.policy),
                    target.callers,
                    target.config,
                    text.c_str(),
                    met ? "met" : "NOT met");
    }
}

/// The median over a row's runs of one figure.
double medianOf(const Row& row, double (*figure)(const RunResult&))
{
    std::vector<double> values;
    for (const auto& run : row.runs) {
        values.push_back(figure(run));
    }
    return median(values);
}

double callsPerSecondOf(const RunResult& run)
{
    return run.callsPerSecond();
}

double p99Of(const RunResult& run)
{
    return run.p99Us;
}

/// The asynchronous client at K=16 against the plain Asio client
/// (configuration 8; TARGETS has it against the raw threaded client);
/// with many calls in flight (--async-ks), the asynchronous configurations'
/// throughput and failures.
void printAsyncTargets(const std::map<RowKey, Row>& rows, const Options& options)
{
    const auto plain = rows.find({16, 8, -1});
    for (auto policy : options.policies) {
        const auto async = rows.find({16, 6, static_cast<int>(policy)});
        if (async == rows.end() || plain == rows.end()) {
            continue;
        }
        const auto& row = async->second;
        const double toPlain = medianOf(row, callsPerSecondOf) / medianOf(plain->second, callsPerSecondOf);
        const double p99ToPlain = medianOf(row, p99Of) / medianOf(plain->second, p99Of);
        const double cpuToPlain = medianOf(row, cpuPerCall) / medianOf(plain->second, cpuPerCall);
        std::printf("- %s, K=16, configuration 6 to the plain Asio client (8): calls/s %.2f (>= 0.90), p99 "
                    "%.2f (<= 1.1), CPU per call %.2f (<= 1.1): %s\n",
                    policyName(policy),
                    toPlain,
                    p99ToPlain,
                    cpuToPlain,
                    toPlain >= 0.9 && p99ToPlain <= 1.1 && cpuToPlain <= 1.1 ? "met" : "NOT met");
    }
    for (const auto& [key, row] : rows) {
        const bool manyInFlight =
            std::find(options.asyncKs.begin(), options.asyncKs.end(), key.callers) != options.asyncKs.end();
        if (!isAsync(key.config) || !manyInFlight || row.throughputRatios.empty()) {
            continue;
        }
        std::uint64_t failed = 0;
        for (const auto& run : row.runs) {
            failed += run.failures + run.serverErrors;
        }
        std::printf("- %s, K=%d, configuration %d: %.0f calls/s (%.2f of raw), %llu failed: %s\n",
                    key.policy < 0 ? "-" : policyName(static_cast<networking::WaitPolicy>(key.policy)),
                    key.callers,
                    key.config,
                    medianOf(row, callsPerSecondOf),
                    median(row.throughputRatios),
                    static_cast<unsigned long long>(failed),
                    failed == 0 ? "met" : "NOT met");
    }
}

#include "ConcurrentServerRuns.inc"

int run(const Options& options)
{
    const int descriptorsAtStart = openDescriptors();
    printMachine(options);

    std::map<RowKey, Row> rows;
    std::uint64_t failures = 0;
    for (int round = 1; round <= options.rounds; ++round) {
        for (int callers : options.allKs()) {
            std::map<RowKey, RunResult> thisRound;
            for (int config : options.configs) {
                for (auto policy : options.policies) {
                    const RowKey key{callers, config, policyKey(config, policy)};
                    if (!options.runsAt(config, callers) || thisRound.count(key) > 0) {
                        continue; // a configuration without the library runs once, whatever the policy
                    }
                    const auto run = runOnce(config, policy, callers, options.calls, options.warmup);
                    thisRound[key] = run;
                    failures += run.failures + run.serverErrors;
                    std::fprintf(
                        stderr,
                        "round %d K=%-3d config %d %-7s: %9.0f calls/s  p50 %7.1f us  p99 %7.1f us%s\n",
                        round,
                        callers,
                        config,
                        usesLibrary(config) ? policyName(policy) : "",
                        run.callsPerSecond(),
                        run.p50Us,
                        run.p99Us,
                        run.failures + run.serverErrors > 0 ? "  FAILURES" : "");
                }
            }
            const auto raw = thisRound.find({callers, 1, -1});
            for (const auto& [key, run] : thisRound) {
                auto& row = rows[key];
                row.runs.push_back(run);
                if (raw != thisRound.end() && raw->second.callsPerSecond() > 0 && raw->second.p99Us > 0) {
                    row.throughputRatios.push_back(run.callsPerSecond() / raw->second.callsPerSecond());
                    row.p99Ratios.push_back(run.p99Us / raw->second.p99Us);
                    if (cpuPerCall(raw->second) > 0) {
                        row.cpuRatios.push_back(cpuPerCall(run) / cpuPerCall(raw->second));
                    }
                }
            }
        }
    }

    std::printf(
        "| K | configuration | policy | calls/s | ratio to raw | p50 µs | p99 µs | p99 / raw p99 | CPU s "
        "per 1000 calls | CPU per call / raw | allocations per call | context switches per call "
        "(involuntary) | failed |\n");
    std::printf("|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const auto& [key, row] : rows) {
        std::vector<double> perSecond, p50, p99, cpu, allocations, switches, involuntary;
        std::uint64_t failed = 0;
        for (const auto& run : row.runs) {
            const double calls = double(std::max<std::uint64_t>(run.calls, 1));
            perSecond.push_back(run.callsPerSecond());
            p50.push_back(run.p50Us);
            p99.push_back(run.p99Us);
            cpu.push_back(cpuPerCall(run) * 1000);
            allocations.push_back(double(run.used.allocations) / calls);
            switches.push_back(double(run.used.contextSwitches) / calls);
            involuntary.push_back(double(run.used.involuntarySwitches) / calls);
            failed += run.failures + run.serverErrors;
        }
        const bool haveRatios = !row.throughputRatios.empty();
        std::printf("| %d | %d. %s | %s | %.0f | %s | %.0f | %.0f | %s | %.3f | %s | %s | %s (%s) | %llu |\n",
                    key.callers,
                    key.config,
                    configuration(key.config).name,
                    key.policy < 0 ? "-" : policyName(static_cast<networking::WaitPolicy>(key.policy)),
                    median(perSecond),
                    haveRatios ? fixed(median(row.throughputRatios), 2).c_str() : "-",
                    median(p50),
                    median(p99),
                    haveRatios ? fixed(median(row.p99Ratios), 2).c_str() : "-",
                    median(cpu),
                    row.cpuRatios.empty() ? "-" : fixed(median(row.cpuRatios), 2).c_str(),
                    bench::countingAllocations() ? fixed(median(allocations), 1).c_str() : "n/a",
                    fixed(median(switches), 2).c_str(),
                    fixed(median(involuntary), 2).c_str(),
                    static_cast<unsigned long long>(failed));
    }

    if (options.concurrentServer) {
        failures += runConcurrentServer(options);
    }

    // The threaded client's long run and the asynchronous client's under each
    // policy, and raw callers against overlapping exchanges.
    std::vector<LongRunPlan> longRunPlans;
    if (options.longCalls > 0) {
        for (auto policy : options.policies) {
            longRunPlans.push_back({5, options.longCallers, 1, policy});
            longRunPlans.push_back({7, options.asyncLongInFlight, 1, policy});
        }
        if (options.concurrentServer) {
            longRunPlans.push_back({4, CONCURRENT_CALLERS, CONCURRENT_EXCHANGES, options.policies.front()});
        }
    }
    std::vector<LongRun> longRuns;
    for (const auto& plan : longRunPlans) {
        longRuns.push_back(runLong(options, plan, descriptorsAtStart));
        failures += longRuns.back().run.failures + longRuns.back().run.serverErrors;
        printLongRun(longRuns.back());
    }

    printTargets(rows);
    printAsyncTargets(rows, options);
    for (const auto& longRun : longRuns) {
        const long grown = longRun.residentAfterKiB - longRun.residentBeforeKiB;
        std::printf("- long run, %s: resident memory grows < 1024 KiB: %+ld KiB, %s\n",
                    longRun.plan.name().c_str(),
                    grown,
                    grown < 1024 ? "met" : "NOT met");
        std::printf("- long run, %s: descriptors return to start: %d -> %d, %s\n",
                    longRun.plan.name().c_str(),
                    longRun.descriptorsBefore,
                    longRun.descriptorsAfter,
                    longRun.descriptorsAfter == longRun.descriptorsBefore ? "met" : "NOT met");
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
        return run(parseOptions(argc, argv));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "networking-bench: %s\n", error.what());
        return 2;
    }
}
