/*
 * Starts this program again with pipes as its standard input and output, sends it lines and
 * collects its exit status. Closing the child's input is the signal to stop, so a child that
 * ignores end of input keeps finish() waiting. finish() closes toChild, and the destructor closes
 * fromChild once the child has ended.
 */
#include "ChildProcess.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace bench {

ChildProcess::ChildProcess(const std::vector<std::string>& arguments)
{
    int input[2];
    int output[2];
    // Close-on-exec keeps the child from inheriting the write end of its own input, with which it
    // would never see end of input. The dup2 copies do not carry the flag.
    if (::pipe2(input, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe for a child process");
    }
    if (::pipe2(output, O_CLOEXEC) != 0) {
        ::close(input[0]);
        ::close(input[1]);
        throw std::runtime_error("pipe for a child process");
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    std::vector<char*> argv{const_cast<char*>("networking-bench")};
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    const int spawned = ::posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    if (spawned != 0) {
        ::close(input[1]);
        ::close(output[0]);
        throw std::runtime_error("cannot start a child process");
    }
    toChild = ::fdopen(input[1], "w");
    fromChild = ::fdopen(output[0], "r");
}

ChildProcess::~ChildProcess()
{
    finish();
    if (fromChild != nullptr) {
        std::fclose(fromChild);
    }
}

bool ChildProcess::tell(const std::string& line)
{
    if (toChild == nullptr) {
        return false;
    }
    // A child that is gone must cost this run, not the process.
    const sighandler_t previous = ::signal(SIGPIPE, SIG_IGN);
    const bool told = std::fprintf(toChild, "%s\n", line.c_str()) > 0 && std::fflush(toChild) == 0;
    ::signal(SIGPIPE, previous);
    return told;
}

bool ChildProcess::finish()
{
    if (!waited) {
        // Closing has to come before waitpid, or both processes would wait for each other.
        if (toChild != nullptr) {
            std::fclose(toChild);
            toChild = nullptr;
        }
        int status = 0;
        succeeded = ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        // A second call, such as the destructor's, returns the stored result instead of waiting
        // again.
        waited = true;
    }
    return succeeded;
}

} // namespace bench
