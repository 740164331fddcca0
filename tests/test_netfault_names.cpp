// The bed of three server hosts behind one name, tested on its own: the name
// resolves in this process alone, by every path a call can take, to the
// addresses a test sets; a library Server on each host answers; one host can
// be partitioned away or refuse connections, and heal, while the others serve
// on; and nothing of the bed is left once it is gone.

#include "NetFaultNamedServers.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace netfault;
using namespace std::chrono_literals;

// What one lookup of a name found: its addresses in order, or that the name
// is not there, or another failure.
struct Answer
{
    std::vector<std::string> addresses;
    bool notFound = false;
    std::string failure;
};

std::vector<std::string> sorted(std::vector<std::string> addresses)
{
    std::sort(addresses.begin(), addresses.end());
    return addresses;
}

Answer byGetaddrinfo(const std::string& name)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    Answer answer;
    const int status = ::getaddrinfo(name.c_str(), "7000", &hints, &found);
    if (status == EAI_NONAME) {
        answer.notFound = true;
    } else if (status != 0) {
        answer.failure = ::gai_strerror(status);
    }
    for (const addrinfo* each = found; each != nullptr; each = each->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        ::getnameinfo(each->ai_addr, each->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
        answer.addresses.emplace_back(text);
    }
    if (found != nullptr) {
        ::freeaddrinfo(found);
    }
    return answer;
}

template <typename Results> Answer fromAsio(const boost::system::error_code& code, const Results& results)
{
    Answer answer;
    if (code == boost::asio::error::host_not_found) {
        answer.notFound = true;
    } else if (code) {
        answer.failure = code.message();
    }
    for (const auto& entry : results) {
        answer.addresses.push_back(entry.endpoint().address().to_string());
    }
    return answer;
}

Answer byAsioResolve(const std::string& name)
{
    boost::asio::io_context context;
    boost::asio::ip::tcp::resolver resolver(context);
    boost::system::error_code code;
    const auto results = resolver.resolve(name, "7000", code);
    return fromAsio(code, results);
}

// Asio runs getaddrinfo for async_resolve on a thread of its own, started at
// the first call: the lookup of a thread that was not there before main.
Answer byAsioAsyncResolve(const std::string& name)
{
    boost::asio::io_context context;
    boost::asio::ip::tcp::resolver resolver(context);
    Answer answer;
    resolver.async_resolve(name, "7000", [&](const boost::system::error_code& code, const auto& results) {
        answer = fromAsio(code, results);
    });
    context.run_for(10s);
    if (!context.stopped()) {
        answer.failure = "async_resolve did not complete within 10 s";
    }
    return answer;
}

struct LookupPath
{
    const char* name;
    Answer (*lookup)(const std::string&);
};

const LookupPath LOOKUP_PATHS[] = {
    {"Getaddrinfo", byGetaddrinfo},
    {"AsioResolve", byAsioResolve},
    {"AsioAsyncResolve", byAsioAsyncResolve},
};

void PrintTo(const LookupPath& path, std::ostream* out)
{
    *out << path.name;
}

class NameLookups : public NamedServers, public ::testing::WithParamInterface<LookupPath>
{};

// One address, one added, the third added, one removed, none: each lookup
// finds exactly the addresses set last.
TEST_P(NameLookups, FindExactlyTheAddressesSetLast)
{
    const std::vector<std::vector<std::string>> steps = {
        addressesOf({Host::Server1}),
        addressesOf({Host::Server1, Host::Server2}),
        addressesOf({Host::Server1, Host::Server2, Host::Server3}),
        addressesOf({Host::Server2, Host::Server3}),
        {},
    };
    for (const auto& addresses : steps) {
        setNameAddresses(addresses);
        // On the client host, where the library's calls resolve.
        const auto answer = bed->on(Host::Client, [&] {
            return GetParam().lookup(SERVERS_NAME);
        });
        EXPECT_EQ(answer.failure, "");
        EXPECT_EQ(sorted(answer.addresses), sorted(addresses));
        EXPECT_EQ(answer.notFound, addresses.empty());
    }
    // Asio's resolver thread, if one was started, is in this process's own
    // mount namespace too.
    EXPECT_EQ(PrivateNames::threadsElsewhere(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Paths, NameLookups, ::testing::ValuesIn(LOOKUP_PATHS), [](const auto& info) {
    return std::string(info.param.name);
});

struct CommandResult
{
    int status;
    std::string output;
};

CommandResult shell(const std::string& command)
{
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return {-1, "popen failed"};
    }
    std::string output;
    char chunk[512];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        output.append(chunk, n);
    }
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST_F(NamedServers, NameIsSeenInsideTheTestProcessAlone)
{
    setNameAddresses(addressesOf({Host::Server1, Host::Server2}));
    const std::string lookup = std::string("getent -s files hosts ") + SERVERS_NAME;
    const std::string outside = "nsenter --mount=" + PrivateNames::outsideNamespace() + " ";

    // A child process is in this process's mount namespace.
    const auto inside = shell(lookup);
    EXPECT_EQ(inside.status, 0) << inside.output;
    EXPECT_NE(inside.output.find(addressOf(Host::Server1)), std::string::npos) << inside.output;
    EXPECT_NE(inside.output.find(addressOf(Host::Server2)), std::string::npos) << inside.output;

    // Outside it, getent's 2 is "not found"; localhost shows that the lookup
    // itself works there.
    const auto fromOutside = shell(outside + lookup);
    EXPECT_EQ(fromOutside.status, 2) << fromOutside.output;
    const auto localhost = shell(outside + "getent -s files hosts localhost");
    EXPECT_EQ(localhost.status, 0) << localhost.output;

    // Nor does a lookup in here ask a name server, found or not.
    EXPECT_EQ(shell("grep '^hosts:' /etc/nsswitch.conf").output, "hosts: files\n");
    EXPECT_NE(shell(outside + "grep '^hosts:' /etc/nsswitch.conf").output, "hosts: files\n");

    // The files behind the name are not there either.
    EXPECT_NE(shell("ls -A /tmp/netfault-names").output, "");
    const auto directory = shell(outside + "ls -A /tmp/netfault-names");
    EXPECT_EQ(directory.status, 0) << directory.output;
    EXPECT_EQ(directory.output, "");
}

// What would leave a resolving thread outside the names (one that was there
// before the namespace was made) is seen.
TEST_F(NamedServers, AThreadInAnotherMountNamespaceIsFound)
{
    EXPECT_EQ(PrivateNames::threadsElsewhere(), 0u);
    std::promise<int> unshared;
    std::promise<void> done;
    std::thread elsewhere([&] {
        // A mount namespace of this thread alone, a copy of the process's.
        unshared.set_value(::unshare(CLONE_NEWNS));
        done.get_future().wait();
    });
    ASSERT_EQ(unshared.get_future().get(), 0);
    EXPECT_EQ(PrivateNames::threadsElsewhere(), 1u);
    std::string whyNot;
    EXPECT_FALSE(PrivateNames::available(whyNot));
    EXPECT_EQ(whyNot, "1 thread(s) of this process outside its mount namespace");
    done.set_value();
    elsewhere.join();
    EXPECT_TRUE(PrivateNames::available(whyNot)) << whyNot;
}

// Calls the server on `host`, from a thread on the client host, the way the
// library's asynchronous client does: resolving a name on its own thread.
Outcome asyncCallOnce(NetFaultBed& bed, ClientHost& clientHost, const std::string& host, uint16_t port)
{
    auto done = std::make_shared<std::promise<Outcome>>();
    auto result = done->get_future();
    Client client(clientHost.networking());
    bed.on(Host::Client, [&] {
        client.asyncCall(host,
                         port,
                         Message::followerRequest(7),
                         boost::posix_time::seconds(5),
                         [done](const error_code& code, const Message& response) {
                             Outcome outcome;
                             outcome.code = code;
                             outcome.answered = !code && response.getVehicleId() == 7;
                             done->set_value(outcome);
                         });
    });
    if (result.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "asyncCall did not complete within 10 s";
        return {};
    }
    return result.get();
}

TEST_F(NamedServers, EachServerAnswersItsAddressAndTheNameOfItAlone)
{
    ServerOnEachHost servers(*bed);
    ClientHost clientHost(*bed);
    auto expected = servers.requests();
    for (std::size_t i = 0; i < THREE_SERVER_HOSTS.size(); ++i) {
        const Host host = THREE_SERVER_HOSTS[i];
        EXPECT_EQ(servers.on(host).port, servers.port());
        const auto byAddress = callOnce(clientHost, addressOf(host), servers.port(), 1, HEALTHY_BUDGET);
        EXPECT_TRUE(byAddress.answered) << addressOf(host) << ": " << describe(byAddress.code);
        ++expected[i];
        EXPECT_EQ(servers.requests(), expected) << "call of " << addressOf(host);

        setNameAddresses({addressOf(host)});
        const auto byName = callOnce(clientHost, SERVERS_NAME, servers.port(), 2, HEALTHY_BUDGET);
        EXPECT_TRUE(byName.answered) << describe(byName.code);
        ++expected[i];
        EXPECT_EQ(servers.requests(), expected) << "call of the name, set to " << addressOf(host);

        const auto asyncByName = asyncCallOnce(*bed, clientHost, SERVERS_NAME, servers.port());
        EXPECT_TRUE(asyncByName.answered) << describe(asyncByName.code);
        ++expected[i];
        EXPECT_EQ(servers.requests(), expected) << "asyncCall of the name, set to " << addressOf(host);
    }
}

// ---------------------------------------------------------------------------
// One server host partitioned away or refusing, then healed

enum class Fault
{
    None,
    Partition,
    Refuse
};

struct FaultCase
{
    const char* name;
    std::array<Fault, 3> faults; // of Server1, Server2, Server3
    std::vector<Host> healOrder;
};

const FaultCase FAULT_CASES[] = {
    {"OnePartitioned", {Fault::None, Fault::Partition, Fault::None}, {Host::Server2}},
    {"OneRefused", {Fault::None, Fault::Refuse, Fault::None}, {Host::Server2}},
    // Healing one leaves the other's fault as it was.
    {"OnePartitionedAnotherRefused",
     {Fault::Partition, Fault::None, Fault::Refuse},
     {Host::Server1, Host::Server3}},
};

void PrintTo(const FaultCase& faultCase, std::ostream* out)
{
    *out << faultCase.name;
}

// Whether a datagram that `from` sends to the client host arrives there: the
// client's side of a partition alone, whatever `from` drops of its input.
bool datagramReachesTheClient(NetFaultBed& bed, Host from)
{
    auto receiver = bed.on(Host::Client, [] {
        testsupport::Fd socket(::socket(AF_INET, SOCK_DGRAM, 0));
        auto bound = ipv4(CLIENT_ADDRESS, 0);
        testsupport::check(::bind(socket.get(), reinterpret_cast<sockaddr*>(&bound), sizeof bound) == 0,
                           "bind");
        return socket;
    });
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(receiver.get(), reinterpret_cast<sockaddr*>(&address), &length);
    bed.on(from, [&] {
        testsupport::Fd socket(::socket(AF_INET, SOCK_DGRAM, 0));
        const char byte = 1;
        ::sendto(socket.get(), &byte, 1, 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
    });
    setTimeouts(receiver.get(), 300ms);
    char byte = 0;
    return ::recv(receiver.get(), &byte, 1, 0) == 1;
}

class OneHostFaulted : public NamedServers, public ::testing::WithParamInterface<FaultCase>
{
protected:
    // Every host's server is called by its address and fails as its fault
    // says, or answers.
    void expectOutcomes(ServerOnEachHost& servers, ClientHost& clientHost, const std::array<Fault, 3>& faults)
    {
        const boost::posix_time::time_duration silentBudget = boost::posix_time::milliseconds(500);
        for (std::size_t i = 0; i < THREE_SERVER_HOSTS.size(); ++i) {
            const Host host = THREE_SERVER_HOSTS[i];
            SCOPED_TRACE(addressOf(host));
            const long before = servers.on(host).requests();
            const boost::posix_time::time_duration budget =
                faults[i] == Fault::Partition ? silentBudget : HEALTHY_BUDGET;
            const auto outcome = callOnce(clientHost, addressOf(host), servers.port(), 1, budget);
            switch (faults[i]) {
            case Fault::None:
                EXPECT_TRUE(outcome.answered) << describe(outcome.code);
                EXPECT_EQ(servers.on(host).requests(), before + 1);
                break;
            case Fault::Partition:
                // The connect hears nothing until the budget ends.
                EXPECT_EQ(outcome.code, boost::asio::error::operation_aborted) << describe(outcome.code);
                EXPECT_GE(outcome.seconds, 0.45);
                EXPECT_LE(outcome.seconds, 0.5 + SLACK_SECONDS);
                EXPECT_EQ(servers.on(host).requests(), before);
                break;
            case Fault::Refuse:
                EXPECT_EQ(outcome.code, boost::asio::error::connection_refused) << describe(outcome.code);
                EXPECT_LT(outcome.seconds, 2.0);
                EXPECT_EQ(servers.on(host).requests(), before);
                break;
            }
            // The other way: what the host sends reaches the client unless it
            // is partitioned.
            EXPECT_EQ(datagramReachesTheClient(*bed, host), faults[i] != Fault::Partition)
                << "a datagram from the host to the client";
        }
    }
};

TEST_P(OneHostFaulted, FailsAsItsFaultSaysWhileTheOthersServeAndServesAgainOnceHealed)
{
    const auto& faultCase = GetParam();
    ServerOnEachHost servers(*bed);
    ClientHost clientHost(*bed);
    auto faults = faultCase.faults;
    for (std::size_t i = 0; i < THREE_SERVER_HOSTS.size(); ++i) {
        if (faults[i] == Fault::Partition) {
            bed->partition(THREE_SERVER_HOSTS[i]);
        } else if (faults[i] == Fault::Refuse) {
            bed->refuse(THREE_SERVER_HOSTS[i]);
        }
    }
    expectOutcomes(servers, clientHost, faults);
    for (const Host host : faultCase.healOrder) {
        SCOPED_TRACE(std::string("healed ") + addressOf(host));
        bed->heal(host);
        faults[static_cast<std::size_t>(host) - static_cast<std::size_t>(Host::Server1)] = Fault::None;
        expectOutcomes(servers, clientHost, faults);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, OneHostFaulted, ::testing::ValuesIn(FAULT_CASES), [](const auto& info) {
    return std::string(info.param.name);
});

// ---------------------------------------------------------------------------
// Removal

// The bed's namespaces: nfb<tag>-<pid>.
std::vector<std::string> namespacesOfBed(const std::string& pid)
{
    std::vector<std::string> names;
    const auto list = shell("ip netns list");
    std::size_t start = 0;
    while (start < list.output.size()) {
        const auto end = list.output.find('\n', start);
        const auto line = list.output.substr(start, end - start);
        const auto name = line.substr(0, line.find(' '));
        const auto suffix = "-" + pid;
        if (name.rfind("nfb", 0) == 0 && name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            names.push_back(name);
        }
        start = end == std::string::npos ? list.output.size() : end + 1;
    }
    return sorted(names);
}

bool exists(const std::string& path)
{
    return ::access(path.c_str(), F_OK) == 0;
}

TEST_F(NamedServers, BedLeavesNothingBehind)
{
    const std::string pid = std::to_string(::getpid());
    const std::vector<std::string> made = {
        "nfbC-" + pid, "nfbN-" + pid, "nfbS1-" + pid, "nfbS2-" + pid, "nfbS3-" + pid};
    EXPECT_EQ(namespacesOfBed(pid), made);
    EXPECT_TRUE(exists("/tmp/netfault-bed/" + pid));
    bed.reset();
    EXPECT_EQ(namespacesOfBed(pid), std::vector<std::string>{});
    EXPECT_FALSE(exists("/tmp/netfault-bed/" + pid));
}

// A process that ended without removing its bed (SIGKILL) leaves all of it
// to the next bed's reaping.
TEST_F(NamedServers, ReapRemovesTheBedOfAProcessThatIsGone)
{
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    ::waitpid(child, nullptr, 0);
    const std::string gone = std::to_string(child);
    const std::string script = std::string("bash ") + NETFAULT_BED_SCRIPT;
    const auto up = shell(script + " up " + gone + " 3");
    ASSERT_EQ(up.status, 0) << up.output;
    EXPECT_EQ(namespacesOfBed(gone).size(), 5u);
    const auto reap = shell(script + " reap");
    EXPECT_EQ(reap.status, 0) << reap.output;
    EXPECT_EQ(namespacesOfBed(gone), std::vector<std::string>{});
    EXPECT_FALSE(exists("/tmp/netfault-bed/" + gone));
    EXPECT_EQ(namespacesOfBed(std::to_string(::getpid())).size(), 5u) << "a live process's bed stays";
}

} // namespace
