#ifndef NETWORKING_TESTS_NETFAULTBED_HPP
#define NETWORKING_TESTS_NETFAULTBED_HPP

// Test hosts in network namespaces, a client 198.18.0.2 and a server
// 198.18.0.1 (or three servers, 198.18.0.11 to .13), with faults between
// them: nftables rules on each host's input, and delay through a vde hub and
// wirefilter. scripts/netfault-bed.sh does the shell work; this fixture owns
// one bed per test process, runs code on threads inside a host, and removes
// the bed on every way out (destructor, exit, SIGINT, SIGTERM).

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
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
    Server, // the server host of the two-host bed
    Client,
    Server1, // the server hosts of a bed of three
    Server2,
    Server3
};

/// What a bed is made of: the client and one server host (Host::Server), or
/// the client and three (Host::Server1 to Server3), on one switch.
enum class Layout
{
    OneServer,
    ThreeServers
};

inline constexpr std::array<Host, 3> THREE_SERVER_HOSTS = {Host::Server1, Host::Server2, Host::Server3};

/// The host's address: its own, the same in every bed.
inline const char* addressOf(Host host)
{
    constexpr const char* ADDRESSES[] = {
        SERVER_ADDRESS, CLIENT_ADDRESS, "198.18.0.11", "198.18.0.12", "198.18.0.13"};
    return ADDRESSES[static_cast<int>(host)];
}

namespace detail {

// The host as scripts/netfault-bed.sh names it.
inline std::string scriptName(Host host)
{
    constexpr const char* NAMES[] = {"server", "client", "server1", "server2", "server3"};
    return NAMES[static_cast<int>(host)];
}

// The namespace the script makes for the host in bed `id`.
inline std::string namespaceName(Host host, const std::string& id)
{
    constexpr const char* TAGS[] = {"S", "C", "S1", "S2", "S3"};
    return std::string("nfb") + TAGS[static_cast<int>(host)] + "-" + id;
}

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

/// The hosts and the link between them. One per process at a time.
class NetFaultBed
{
public:
    /// Makes the bed, or returns null and says why in `whyNot` (not root, no
    /// namespaces, a tool missing). Leftovers of dead test processes go first.
    static std::unique_ptr<NetFaultBed> make(std::string& whyNot, Layout layout = Layout::OneServer)
    {
        if (::geteuid() != 0) {
            whyNot = "not root";
            return nullptr;
        }
        detail::runScript({"reap"});
        const std::string id = std::to_string(::getpid());
        detail::prepareRemoval(id);
        detail::bedIsUp = true;
        const auto up = detail::runScript({"up", id, layout == Layout::OneServer ? "1" : "3"});
        if (up.status != 0) {
            detail::removeBed();
            whyNot = "making the namespaces failed: " + up.output;
            return nullptr;
        }
        return std::unique_ptr<NetFaultBed>(new NetFaultBed(id, layout));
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

    /// The network namespace of `host` (in /run/netns while the bed is up).
    std::string namespaceName(Host host) const { return detail::namespaceName(host, id); }

    /// Replaces the input rules of `host` (nft rule statements; none: no fault).
    void setRules(Host host, const std::vector<std::string>& rules)
    {
        std::vector<std::string> arguments{"rules", id, scriptName(host)};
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

    /// Cuts one server host off until heal(server): it drops all it receives
    /// and the client all it gets from it, so a connect to it hears nothing.
    /// Replaces that host's input rules; the client's own rules stay.
    void partition(Host server) { run({"partition", id, scriptName(server)}); }

    /// One server host answers every TCP segment with a reset until
    /// heal(server): a connect to it is refused. Replaces its input rules.
    void refuse(Host server) { run({"refuse", id, scriptName(server)}); }

    /// Ends partition(server) or refuse(server): that host's input rules are
    /// none again, and the client takes what it sends.
    void heal(Host server) { run({"heal", id, scriptName(server)}); }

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
    NetFaultBed(std::string id, Layout layout) : id(std::move(id))
    {
        namespaceFds.fill(-1);
        const std::vector<Host> hosts =
            layout == Layout::OneServer
                ? std::vector<Host>{Host::Server, Host::Client}
                : std::vector<Host>{Host::Client, Host::Server1, Host::Server2, Host::Server3};
        for (const Host host : hosts) {
            namespaceFds[static_cast<std::size_t>(host)] =
                openNamespace(detail::namespaceName(host, this->id));
        }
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
        const int fd = namespaceFds[static_cast<std::size_t>(host)];
        if (fd < 0) {
            throw std::runtime_error("no host " + scriptName(host) + " in this bed");
        }
        if (::setns(fd, CLONE_NEWNET) != 0) {
            throw std::runtime_error("setns failed");
        }
    }

    static std::string scriptName(Host host) { return detail::scriptName(host); }

    void run(const std::vector<std::string>& arguments) const
    {
        const auto result = detail::runScript(arguments);
        if (result.status != 0) {
            throw std::runtime_error("netfault-bed.sh " + arguments[0] + " failed: " + result.output);
        }
    }

    std::string id;
    std::array<int, 5> namespaceFds; // by Host; -1 for a host the bed lacks
};

} // namespace netfault

#endif
