/*
 * Runs the scenarios of a fixed table in order, and stops with status 1 at the first one that
 * throws.
 */
#include "Test.hpp"

#include <exception>
#include <iostream>

namespace {

struct Scenario
{
    const char* banner;
    const char* name;
    void (*run)();
};

// A scenario reports failure by throwing; returning normally counts as a pass.
const Scenario SCENARIOS[] = {
    {"testService", "testServices", networking::test::testServices},
    {"testTcpClientTimeout", "testTcpClientTimeout", networking::test::testTcpClientTimeout},
    {"testMultipleConnections", "testMultipleConnections", networking::test::testMultipleConnections},
    {"testTcpServerChangePort", "testTcpServerChangePort", networking::test::testTcpServerChangePort},
};

} // namespace

int main(int, char**)
{
    for (const auto& scenario : SCENARIOS) {
        std::cout << "\n" << scenario.banner << "\n\n";
        try {
            scenario.run();
        } catch (const std::exception& error) {
            // Flushed first so that the scenario's own output comes before the error line on a
            // shared terminal.
            std::cout.flush();
            std::cerr << "scenario " << scenario.name << " failed: " << error.what() << std::endl;
            return 1;
        }
    }
    return 0;
}
