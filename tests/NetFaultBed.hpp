#ifndef NETWORKING_TESTS_NETFAULTBED_HPP
#define NETWORKING_TESTS_NETFAULTBED_HPP

// Two test hosts in network namespaces, a server 198.18.0.1 and a client
// 198.18.0.2, with faults between them: nftables rules on each host's input,
// and delay through a vde hub and wirefilter. scripts/netfault-bed.sh does
// the shell work; this fixture owns one bed per test process, runs code on
// threads inside a host, and removes the bed on every way out (destructor,
// exit, SIGINT, SIGTERM).

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#ifndef NETFAULT_BED_SCRIPT
#error "NETFAULT_BED_SCRIPT must name scripts/netfault-bed.sh"
#endif

namespace netfault {

inline constexpr const char* SERVER_ADDRESS = "198.18.0.1";
inline constexpr const char* CLIENT_ADDRESS = "198.18.0.2";

enum class Host
{
    Server,
    Client
};

namespace detail {

inline std::string quoted(const std::string& word)
{
    std::string result = "'";
    for (const char c : word) {
        result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return result + "'";
}

struct ScriptResult
{
    int status;
    std::string output;
};

inline ScriptResult runScript(const std::vector<std::string>& arguments)
{
    std::string command = "bash " + quoted(NETFAULT_BED_SCRIPT);
    for (const auto& argument : arguments) {
        command += " " + quoted(argument);
    }
    command += " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return {-1, "popen failed"};
    }
    std::string output;
    char chunk[512];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        output.append(chunk, n);
    }
    return {::pclose(pipe), output};
}

// The emergency removal runs from a signal handler or atexit, so it only
// forks and execs the prepared command line: both are async-signal-safe.
inline std::atomic<bool> bedIsUp{false};
inline std::string downArguments[4];
inline char* downArgv[5];

inline void removeBed()
{
    if (!bedIsUp.exchange(false)) {
        return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        const int devNull = ::open("/dev/null", O_WRONLY);
        ::dup2(devNull, 1);
        ::dup2(devNull, 2);
        ::execv("/bin/bash", downArgv);
        ::_exit(127);
    }
    if (child > 0) {
        int status;
        ::waitpid(child, &status, 0);
    }
}

inline void removeBedAndDie(int signalNumber)
{
    removeBed();
    ::signal(signalNumber, SIG_DFL);
    ::raise(signalNumber);
}

inline void prepareRemoval(const std::string& id)
{
    downArguments[0] = "bash";
    downArguments[1] = NETFAULT_BED_SCRIPT;
    downArguments[2] = "down";
    downArguments[3] = id;
    for (int i = 0; i < 4; ++i) {
        downArgv[i] = downArguments[i].data();
    }
    downArgv[4] = nullptr;

    static bool handlersInstalled = false;
    if (!handlersInstalled) {
        handlersInstalled = true;
        std::atexit(removeBed);
        struct sigaction action = {};
        action.sa_handler = removeBedAndDie;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);
    }
}

} // namespace detail

/// The two hosts and the link between them. One per process at a time.
class NetFaultBed
{
public:
    /// Makes the bed, or returns null and says why in `whyNot` (not root, no
    /// namespaces, a tool missing). Leftovers of dead test processes go first.
    static std::unique_ptr<NetFaultBed> make(std::string& whyNot)
    {
        if (::geteuid() != 0) {
            whyNot = "not root";
            return nullptr;
        }
        detail::runScript({"reap"});
        const std::string id = std::to_string(::getpid());
        detail::prepareRemoval(id);
        detail::bedIsUp = true;
        const auto up = detail::runScript({"up", id});
        if (up.status != 0) {
            detail::removeBed();
            whyNot = "making the namespaces failed: " + up.output;
            return nullptr;
        }
        return std::unique_ptr<NetFaultBed>(new NetFaultBed(id));
    }

    ~NetFaultBed()
    {
        for (const int fd : namespaceFds) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        detail::removeBed();
    }

    NetFaultBed(const NetFaultBed&) = delete;
    NetFaultBed& operator=(const NetFaultBed&) = delete;

    /// Replaces the input rules of `host` (nft rule statements; none: no fault).
    void setRules(Host host, const std::vector<std::string>& rules)
    {
        std::vector<std::string> arguments{"rules", id, host == Host::Server ? "server" : "client"};
        arguments.insert(arguments.end(), rules.begin(), rules.end());
        run(arguments);
    }

    void heal()
    {
        setRules(Host::Server, {});
        setRules(Host::Client, {});
    }

    /// Drops everything in both directions until heal().
    void partition()
    {
        setRules(Host::Server, {"drop"});
        setRules(Host::Client, {"drop"});
    }

    /// The rule that drops `percent` of the packets a host receives.
    static std::string lossRule(int percent)
    {
        return "numgen random mod 100 < " + std::to_string(percent) + " drop";
    }

    /// Drops `percent` of the packets each host receives.
    void randomLoss(int percent)
    {
        setRules(Host::Server, {lossRule(percent)});
        setRules(Host::Client, {lossRule(percent)});
    }

    /// Whether delay() can work here (vde_switch and wirefilter installed).
    static bool canDelay() { return detail::runScript({"can-delay"}).status == 0; }

    /// Delays every packet by `ms` ± `jitterMs` in each direction.
    void delay(int ms, int jitterMs) { run({"delay", id, std::to_string(ms), std::to_string(jitterMs)}); }
    void undelay() { run({"undelay", id}); }

    /// Runs `work` on a new thread inside `host` and returns its result;
    /// sockets made there, and threads started from there, belong to it.
    template <typename Work> auto on(Host host, Work work) -> decltype(work())
    {
        std::exception_ptr failure;
        using Result = decltype(work());
        if constexpr (std::is_void_v<Result>) {
            std::thread([&] {
                try {
                    enter(host);
                    work();
                } catch (...) {
                    failure = std::current_exception();
                }
            }).join();
            if (failure) {
                std::rethrow_exception(failure);
            }
        } else {
            std::unique_ptr<Result> result;
            std::thread([&] {
                try {
                    enter(host);
                    result = std::make_unique<Result>(work());
                } catch (...) {
                    failure = std::current_exception();
                }
            }).join();
            if (failure) {
                std::rethrow_exception(failure);
            }
            return std::move(*result);
        }
    }

    /// Starts `work` on a thread inside `host`; it must catch what it throws.
    template <typename Work> std::thread threadOn(Host host, Work work)
    {
        return std::thread([this, host, work = std::move(work)]() mutable {
            enter(host);
            work();
        });
    }

private:
    explicit NetFaultBed(std::string id) : id(std::move(id))
    {
        namespaceFds[0] = openNamespace("nfbS-" + this->id);
        namespaceFds[1] = openNamespace("nfbC-" + this->id);
    }

    static int openNamespace(const std::string& name)
    {
        const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            throw std::runtime_error("cannot open namespace " + name);
        }
        return fd;
    }

    void enter(Host host) const
    {
        if (::setns(namespaceFds[host == Host::Server ? 0 : 1], CLONE_NEWNET) != 0) {
            throw std::runtime_error("setns failed");
        }
    }

    void run(const std::vector<std::string>& arguments) const
    {
        const auto result = detail::runScript(arguments);
        if (result.status != 0) {
            throw std::runtime_error("netfault-bed.sh " + arguments[0] + " failed: " + result.output);
        }
    }

    std::string id;
    int namespaceFds[2] = {-1, -1};
};

} // namespace netfault

#endif
