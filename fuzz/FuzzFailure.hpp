#ifndef NETWORKING_FUZZ_FUZZFAILURE_HPP
#define NETWORKING_FUZZ_FUZZFAILURE_HPP

// A property that a fuzz target checks did not hold: say which on stderr and
// abort, which libFuzzer reports as a crash and keeps the input of.

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzzsupport {

[[noreturn]] inline void fail(const std::string& what)
{
    std::fprintf(stderr, "\n==fuzz== %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

} // namespace fuzzsupport

#endif
