// Runs the scenario program as a user would and checks what it writes.
// It listens on the fixed ports 10001 and 10002, so these tests hold the
// resource lock "scenario_ports" and no other test uses those ports. Where
// the process may have a network namespace of its own (as root), it takes
// one, so that nothing else on the machine can hold those ports either.

#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

// Before main(), while the process has one thread: a namespace of its own
// with its loopback up, or, where that is not allowed, the machine's.
[[maybe_unused]] const bool OWN_NETWORK = [] {
    testsupport::Fd machines(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
    if (!machines.valid() || ::unshare(CLONE_NEWNET) != 0) {
        return false;
    }
    testsupport::Fd control(::socket(AF_INET, SOCK_DGRAM, 0));
    ifreq loopback{};
    std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
    if (control.valid() && ::ioctl(control.get(), SIOCGIFFLAGS, &loopback) == 0) {
        loopback.ifr_flags |= IFF_UP;
        if (::ioctl(control.get(), SIOCSIFFLAGS, &loopback) == 0) {
            return true;
        }
    }
    return ::setns(machines.get(), CLONE_NEWNET) != 0;
}();

struct ProgramRun
{
    int status = -1;
    std::string out;
    std::string err;
};

std::string slurp(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Runs the program with stdout and stderr sent to files, so a full pipe can
// never stall it.
ProgramRun runScenarios()
{
    const std::string base = ::testing::TempDir() + "scenarios-" + std::to_string(::getpid());
    const std::string outPath = base + ".out";
    const std::string errPath = base + ".err";

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

    char program[] = PLATOON_SCENARIOS_PATH;
    char* argv[] = {program, nullptr};
    pid_t pid = -1;
    ProgramRun run;
    if (posix_spawn(&pid, program, &actions, nullptr, argv, environ) == 0) {
        ::waitpid(pid, &run.status, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
    run.out = slurp(outPath);
    run.err = slurp(errPath);
    return run;
}

TEST(ScenarioProgram, WritesExactlyTheExpectedOutput)
{
    const ProgramRun run = runScenarios();
    ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status << "\nstderr: " << run.err;
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::string expected = slurp(SCENARIO_OUTPUT_PATH);
    ASSERT_EQ(expected.size(), 514u);
    EXPECT_EQ(run.out, expected);
}

TEST(ScenarioProgram, PortTakenEndsWithOneErrorLineAndStatusOne)
{
    // A listener of another program on 10001: the first scenario cannot listen.
    testsupport::Fd holder(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_TRUE(holder.valid());
    // Reuse lets it bind past connections of an earlier run still in TIME_WAIT.
    const int reuse = 1;
    ASSERT_EQ(::setsockopt(holder.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse), 0);
    auto address = testsupport::loopback(10001);
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << "port 10001 is taken by something outside the test suite";
    ASSERT_EQ(::listen(holder.get(), 1), 0);

    const ProgramRun run = runScenarios();
    ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
    EXPECT_EQ(WEXITSTATUS(run.status), 1);
    EXPECT_EQ(run.out, "\ntestService\n\n");
    ASSERT_FALSE(run.err.empty());
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line expected: " << run.err;
    EXPECT_NE(run.err.find("testServices"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("bind"), std::string::npos) << run.err;
}

} // namespace
