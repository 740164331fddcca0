# Read by CTest after the tests that gtest_discover_tests found (see
# tests/CMakeLists.txt). CTest starts the costliest tests first; it learns the
# cost of each test from its own runs, but a build that has not run them yet
# (a clean clone, CI) knows none, and would start the tests that wait for
# seconds last, after the many short ones. These are those tests, with their
# seconds on a two-core machine (roughly: only the order counts). A test of the
# backoff. runs costs what the same test costs.
set(NETWORKING_TEST_COSTS
    "^BothModes/RandomPeers\\..*/OneAtATime$" 11
    "^TlsLoad\\." 10
    "^BackoffWaits\\.ManyShortWaits" 10
    "^Modes/ServerCapacityTest\\.AllocationFailureOnTheLoop" 10
    "^Modes/TlsRotation\\." 9
    "^BothModes/HostilePeers\\..*/OneAtATime$" 9
    "^ScenarioProgram\\.WritesExactlyTheExpectedOutput$" 9
    "^BothModes/RandomPeers\\." 7
    "^TlsHandshakeFlood\\." 7
    "^BackoffWaits\\." 5
    "^BothModes/AcceptShortage\\.IsReportedOncePerEpisode" 5
    "^BothModes/HostilePeers\\." 3
    "^ConcurrentServer\\.IdlePeersBelowTheLimitDelayNobody$" 3
    "^ServerStalledPeerTest\\." 3
    "^AsyncClientTest\\.EveryFailureReachesTheHandlerWithItsCode$" 3
    "^ServerStressTest\\." 2
    "^Table/TlsOutcomes\\.EndAsDocumented/(SilentServer|ServerStallsInARecord)_" 2
    "^HostileServers\\." 2)

get_cmake_property(networking_variables VARIABLES)
foreach(networking_list IN LISTS networking_variables)
  if(NOT networking_list MATCHES "_TESTS$")
    continue()
  endif()
  foreach(networking_test IN LISTS ${networking_list})
    string(REGEX REPLACE "^backoff\\." "" networking_name "${networking_test}")
    set(networking_costs ${NETWORKING_TEST_COSTS})
    while(networking_costs)
      list(POP_FRONT networking_costs networking_pattern networking_cost)
      if(networking_name MATCHES "${networking_pattern}")
        set_tests_properties("${networking_test}" PROPERTIES COST ${networking_cost})
        break()
      endif()
    endwhile()
  endforeach()
endforeach()
