#ifndef NETWORKING_TESTS_SERVERSTATISTICS_HPP
#define NETWORKING_TESTS_SERVERSTATISTICS_HPP

// The check a suite makes of a server's counters once its run is over.

#include "TestSupport.hpp"

#include <cstddef>

#include <gtest/gtest.h>

namespace testsupport {

/// Waits until nothing is in progress and the last report has come (an
/// exchange is counted just before its report), then checks that every
/// accepted connection was answered, failed or dropped, and that the reports
/// of the run (`reported()`, none of them an accept's) are its failed exchanges.
template <typename Server, typename Reported> void expectStatisticsAddUp(const Server& server, Reported reported)
{
    EXPECT_TRUE(eventually([&] {
        const auto statistics = server.statistics();
        return statistics.inProgress == 0 && statistics.failed == reported();
    }));
    const auto statistics = server.statistics();
    EXPECT_EQ(statistics.accepted, statistics.answered + statistics.failed + statistics.dropped);
    EXPECT_EQ(statistics.failed, reported());
    EXPECT_EQ(statistics.acceptErrors, 0u);
    EXPECT_GE(statistics.accepted, 1u);
}

} // namespace testsupport

#endif
