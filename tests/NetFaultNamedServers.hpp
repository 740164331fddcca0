#ifndef NETWORKING_TESTS_NETFAULTNAMEDSERVERS_HPP
#define NETWORKING_TESTS_NETFAULTNAMEDSERVERS_HPP

// The fixture of tests of several servers behind one name: a bed of three
// server hosts (198.18.0.11 to .13) and the client host, and SERVERS_NAME,
// which resolves in this process alone, to the addresses the test sets.
//
//   ServerOnEachHost servers(*bed);                 // a Server on each, one port
//   setNameAddresses(addressesOf({Host::Server1, Host::Server3}));
//   bed->partition(Host::Server2);                  // or refuse(), heal()
//   ClientHost clientHost(*bed);
//   const auto outcome = callOnce(clientHost, SERVERS_NAME, servers.port(), 1, budget);

#include "NetFaultBed.hpp"
#include "NetFaultHosts.hpp"
#include "NetFaultNames.hpp"
#include "NetFaultRuns.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace netfault {

class NamedServers : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string whyNot;
        if (!PrivateNames::available(whyNot)) {
            skipOrFail("no names private to this process (" + whyNot + ")");
            return;
        }
        bed = NetFaultBed::make(whyNot, Layout::ThreeServers);
        if (!bed) {
            skipOrFail("no network namespaces here (" + whyNot + ")");
        }
    }

    // The next test starts with no name set.
    void TearDown() override
    {
        if (bed) {
            PrivateNames::reset();
        }
    }

    /// From the next lookup on, SERVERS_NAME resolves to exactly `addresses`
    /// (none: not found).
    static void setNameAddresses(const std::vector<std::string>& addresses)
    {
        PrivateNames::set(SERVERS_NAME, addresses);
    }

    static std::vector<std::string> addressesOf(std::initializer_list<Host> hosts)
    {
        std::vector<std::string> addresses;
        for (const Host host : hosts) {
            addresses.emplace_back(addressOf(host));
        }
        return addresses;
    }

    /// One blocking call of `host` (an address or a name) from a thread on
    /// the client host.
    Outcome callOnce(ClientHost& clientHost,
                     const std::string& host,
                     uint16_t port,
                     protocol::VehicleId vehicle,
                     boost::posix_time::time_duration budget)
    {
        return bed->on(Host::Client, [&] {
            Client client(clientHost.networking());
            return timedCall(client, host, port, vehicle, budget);
        });
    }

    std::unique_ptr<NetFaultBed> bed;
};

} // namespace netfault

#endif
