#ifndef NETWORKING_BENCH_CHILDPROCESS_HPP
#define NETWORKING_BENCH_CHILDPROCESS_HPP

// This program started again in a process of its own, with a flag that
// picks its part, so that what one side of a run uses (descriptors, memory)
// is not the other's. Its standard input and output are pipes to this
// process; its standard error is this process's.

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

namespace bench {

class ChildProcess
{
public:
    /// Starts /proc/self/exe with `arguments` (after the program's name).
    /// Throws std::runtime_error if it cannot.
    explicit ChildProcess(const std::vector<std::string>& arguments);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess(); // closes both pipes and waits for the child

    /// What the child writes to its standard output.
    FILE* output() const { return fromChild; }

    /// Writes `line` and a newline to the child's standard input, flushed;
    /// false if the child is gone.
    bool tell(const std::string& line);

    /// Closes the child's standard input and waits for it to end: true if
    /// it exited with 0.
    bool finish();

private:
    pid_t child = -1;
    FILE* toChild = nullptr;
    FILE* fromChild = nullptr;
    bool waited = false;
    bool succeeded = false;
};

} // namespace bench

#endif
