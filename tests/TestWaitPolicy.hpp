#ifndef NETWORKING_TESTS_TESTWAITPOLICY_HPP
#define NETWORKING_TESTS_TESTWAITPOLICY_HPP

// The wait policy the suites run under. tests/CMakeLists.txt registers the
// suites a second time with NETWORKING_TEST_WAIT_POLICY=backoff, so each
// test runs under both policies without a copy of it. Only the tests read
// this variable; the library reads no environment.

#include <networking/Networking.hpp>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace testsupport {

inline networking::WaitPolicy testWaitPolicy()
{
    const char* chosen = std::getenv("NETWORKING_TEST_WAIT_POLICY");
    if (chosen == nullptr || std::string(chosen) == "spin") {
        return networking::WaitPolicy::spin;
    }
    if (std::string(chosen) == "backoff") {
        return networking::WaitPolicy::backoff;
    }
    throw std::invalid_argument(std::string("NETWORKING_TEST_WAIT_POLICY=") + chosen);
}

} // namespace testsupport

#endif
