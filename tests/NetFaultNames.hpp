#ifndef NETWORKING_TESTS_NETFAULTNAMES_HPP
#define NETWORKING_TESTS_NETFAULTNAMES_HPP

// Host names of the test process's own: a name set here resolves through the
// system resolver (getaddrinfo, and so Asio's resolvers) to the addresses the
// test chose, changes at the next lookup when they change, and is seen by no
// process outside this one.
//
// Before main, while the process has only one thread, a program that
// includes this header moves into a mount namespace of its own with private
// propagation: every thread started later shares it. (Made once other
// threads exist, it would belong to the calling thread alone, and Asio
// resolves asynchronously on a thread of its own.) In it, a tmpfs on
// /tmp/netfault-names holds hosts files; each change of a name mounts a new
// one over /etc/hosts, on top of the last, so that a lookup reads one whole
// file or the next, never half of one. glibc reads /etc/hosts at every
// lookup. An nsswitch.conf that looks host names up in files alone is mounted
// over /etc/nsswitch.conf, so that no lookup in this process asks a name
// server, whether the name has addresses at the moment or not. All of it ends
// with the process: outside, /tmp/netfault-names is an empty directory.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace netfault {

/// The name a test gives its servers. Names under .test are reserved: should
/// a lookup of one escape, no name server anywhere has an answer for it.
inline constexpr const char* SERVERS_NAME = "servers.netfault.test";

namespace detail {

inline constexpr const char* NAMES_DIRECTORY = "/tmp/netfault-names";

inline std::string readWholeFile(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline bool writeWholeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
    out.close();
    return !out.fail();
}

inline std::string linkTarget(const std::string& path)
{
    char target[128];
    const auto n = ::readlink(path.c_str(), target, sizeof target - 1);
    return n < 0 ? std::string() : std::string(target, static_cast<std::size_t>(n));
}

inline std::vector<std::string> threadDirectories()
{
    std::vector<std::string> threads;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks)) {
            if (entry->d_name[0] != '.') {
                threads.push_back(std::string("/proc/self/task/") + entry->d_name);
            }
        }
        ::closedir(tasks);
    }
    return threads;
}

// The machine's nsswitch.conf with host names looked up in files alone.
inline std::string filesOnlyNsswitch(const std::string& original)
{
    std::istringstream lines(original);
    std::string result;
    std::string line;
    while (std::getline(lines, line)) {
        result += line.rfind("hosts:", 0) == 0 ? "hosts: files" : line;
        result += '\n';
    }
    return result;
}

// The mount namespace and what lives in it; set up by its constructor,
// before main.
class PrivateMounts
{
public:
    PrivateMounts()
    {
        if (::geteuid() != 0) {
            whyNot = "not root";
            return;
        }
        const auto threads = threadDirectories().size();
        if (threads != 1) {
            whyNot = std::to_string(threads) +
                     " threads ran before main, which a namespace made now would not cover";
            return;
        }
        outsideFd = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
        machineHosts = readWholeFile("/etc/hosts");
        const auto nsswitch = readWholeFile("/etc/nsswitch.conf");
        if (outsideFd < 0 || nsswitch.empty()) {
            whyNot = "no mount namespace or no /etc/nsswitch.conf to read";
            return;
        }
        if (::unshare(CLONE_NEWNS) != 0) {
            whyNot = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
            return;
        }
        ownNamespace = linkTarget("/proc/self/ns/mnt");
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            whyNot = std::string("making mounts private: ") + std::strerror(errno);
            return;
        }
        // Outside this namespace the directory stays empty, and stays: other
        // test processes mount their own tmpfs on it.
        ::mkdir(NAMES_DIRECTORY, 0755);
        const std::string nsswitchPath = std::string(NAMES_DIRECTORY) + "/nsswitch.conf";
        if (::mount("netfault-names",
                    NAMES_DIRECTORY,
                    "tmpfs",
                    MS_NOSUID | MS_NODEV | MS_NOEXEC,
                    "size=1m,mode=0755") != 0 ||
            !writeWholeFile(nsswitchPath, filesOnlyNsswitch(nsswitch)) ||
            ::mount(nsswitchPath.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0) {
            whyNot = std::string("mounting the private name files: ") + std::strerror(errno);
            return;
        }
        ready = true;
    }

    bool available(std::string& why) const
    {
        if (!ready) {
            why = whyNot;
            return false;
        }
        if (const auto count = threadsElsewhere(); count != 0) {
            why = std::to_string(count) + " thread(s) of this process outside its mount namespace";
            return false;
        }
        return true;
    }

    std::size_t threadsElsewhere() const
    {
        std::size_t count = 0;
        for (const auto& thread : threadDirectories()) {
            const auto target = linkTarget(thread + "/ns/mnt");
            // A thread that ended meanwhile has no link left to read.
            count += !target.empty() && target != ownNamespace ? 1 : 0;
        }
        return count;
    }

    void set(const std::string& name, const std::vector<std::string>& addresses)
    {
        const std::string suffix = ".test";
        if (name.size() <= suffix.size() ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
            throw std::invalid_argument("a private name ends in .test, not: " + name);
        }
        for (const auto& address : addresses) {
            unsigned char bytes[16];
            if (::inet_pton(AF_INET, address.c_str(), bytes) != 1 &&
                ::inet_pton(AF_INET6, address.c_str(), bytes) != 1) {
                throw std::invalid_argument("not a numeric address: " + address);
            }
        }
        std::lock_guard<std::mutex> lock(mutex);
        requireReady();
        names[name] = addresses;
        std::string hosts = machineHosts + "\n# names of this test process\n";
        for (const auto& [each, itsAddresses] : names) {
            for (const auto& address : itsAddresses) {
                hosts += address + " " + each + "\n";
            }
        }
        const auto path = layerPath(layers + 1);
        if (!writeWholeFile(path, hosts)) {
            throw std::runtime_error("cannot write " + path);
        }
        if (::mount(path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
            throw std::system_error(errno, std::generic_category(), "mounting " + path + " over /etc/hosts");
        }
        ++layers;
    }

    void reset()
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Detached, a layer goes even while a lookup still reads it.
        for (; layers > 0; --layers) {
            if (::umount2("/etc/hosts", MNT_DETACH) != 0) {
                throw std::system_error(errno, std::generic_category(), "unmounting a layer of /etc/hosts");
            }
            ::unlink(layerPath(layers).c_str());
        }
        names.clear();
    }

    std::string outsidePath() const
    {
        return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(outsideFd);
    }

private:
    void requireReady() const
    {
        if (!ready) {
            throw std::runtime_error("no private names here: " + whyNot);
        }
    }

    static std::string layerPath(int layer)
    {
        return std::string(NAMES_DIRECTORY) + "/hosts." + std::to_string(layer);
    }

    bool ready = false;
    std::string whyNot;
    int outsideFd = -1;
    std::string ownNamespace;
    std::string machineHosts;
    std::mutex mutex;
    std::map<std::string, std::vector<std::string>> names;
    int layers = 0;
};

// Constructed before main, as every object of namespace scope.
inline PrivateMounts privateMounts;

} // namespace detail

/// The names of this test process; every function may be called from any thread.
class PrivateNames
{
public:
    /// Whether names can be set here (root, the mount namespace made before
    /// any thread, every thread in it); if not, why not.
    static bool available(std::string& whyNot) { return detail::privateMounts.available(whyNot); }

    /// From the next lookup on, `name` resolves to exactly `addresses`
    /// (none: the name is not found). Throws std::invalid_argument for a name
    /// not under .test or an address that is not numeric.
    static void set(const std::string& name, const std::vector<std::string>& addresses)
    {
        detail::privateMounts.set(name, addresses);
    }

    /// Every name set here is gone: the machine's own /etc/hosts again.
    static void reset() { detail::privateMounts.reset(); }

    /// The threads of this process that are in another mount namespace than
    /// its own (a correct setup has none).
    static std::size_t threadsElsewhere() { return detail::privateMounts.threadsElsewhere(); }

    /// A path of the mount namespace this process started in, where none of
    /// these names exist (for `nsenter --mount=PATH`).
    static std::string outsideNamespace() { return detail::privateMounts.outsidePath(); }
};

} // namespace netfault

#endif
