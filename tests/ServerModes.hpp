/*
 * Pairs a label with a limit on concurrent exchanges and turns it into a server's options, so a
 * parameterised suite can run once per mode.
 */
#ifndef NETWORKING_TESTS_SERVERMODES_HPP
#define NETWORKING_TESTS_SERVERMODES_HPP

// The two ways a server serves, for suites that run against both.

#include <cstddef>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace testsupport {

struct ServerMode
{
    const char* name;
    std::size_t maxConcurrentExchanges;

    bool concurrent() const { return maxConcurrentExchanges > 1; }

    // Limit 1 gives a server whose concurrent() is false; the other options keep their defaults.
    template <typename Server> typename Server::Options options() const
    {
        typename Server::Options options;
        options.maxConcurrentExchanges = maxConcurrentExchanges;
        return options;
    }
};

inline const ServerMode ONE_AT_A_TIME{"OneAtATime", 1};
inline const ServerMode CONCURRENT{"Concurrent16", 16};

inline void PrintTo(const ServerMode& mode, std::ostream* out)
{
    *out << mode.name;
}

// GoogleTest builds test names from this, so labels must be distinct and alphanumeric.
inline std::string modeName(const ::testing::TestParamInfo<ServerMode>& info)
{
    return info.param.name;
}

} // namespace testsupport

#endif
