// A client that spreads its calls over the three server hosts behind one
// name: the calls are shared out; a host partitioned away or refusing is set
// aside and costs the calls little while the others answer; a host healed
// gets calls again once its pause is over; addresses added to the name get
// calls after the next resolution, those removed none, and their waiting
// connections close; with every host refusing, each call fails as it would
// without spreading.

#include "NetFaultNamedServers.hpp"

#include <boost/asio/error.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace netfault;
using namespace std::chrono_literals;
namespace pt = boost::posix_time;

// Runs a spreading client against real servers on three hosts that share one name and one port,
// and changes the name's addresses or the hosts' links while calls go on. Each test sends batches
// of calls through one helper, which returns only when every call has ended, so server counters
// read between batches are stable. The checks then compare those counters with the client's own
// statistics for each address. Changes show only through further calls, so the waiting loops keep
// calling until the effect appears or a time limit passes. This connect timeout is also the cost
// of picking an unreachable host, which the 0.19 s threshold below relies on.
const auto CONNECT_TIMEOUT = pt::milliseconds(200);

// The one second resolve interval keeps the tests short: the loops that wait for a changed address
// list allow 5 s and expect the change within 3.5 s. Connections are kept only where a test counts
// the idle ones.
Client::Options spreading(bool keepConnections = false)
{
    Client::Options options;
    options.spreadCalls = true;
    options.connectTimeout = CONNECT_TIMEOUT;
    options.resolveInterval = pt::seconds(1);
    options.keepConnections = keepConnections;
    return options;
}

// Matches on the address text and returns a copy, so the result is a snapshot that later calls do
// not change. An empty result means that the client's list does not hold the host, which the
// removal test waits for; callers that dereference it directly rely on the host still being in the
// name.
std::optional<Client::AddressStatistics> countsOf(const Client& client, Host host)
{
    for (const auto& entry : client.statistics().addresses) {
        if (entry.endpoint.address().to_string() == addressOf(host)) {
            return entry;
        }
    }
    return std::nullopt;
}

// Turns a server host into a position counted from Server1, so the enumerators must follow the
// order in which the servers were created. A host outside that range gives an index that the at()
// in KeepingServers rejects by throwing.
std::size_t indexOf(Host host)
{
    return static_cast<std::size_t>(host) - static_cast<std::size_t>(Host::Server1);
}

/// `count` calls of the name from `threads` threads on the client host,
/// half of them blocking, half asyncCall; each outcome in `outcomes`.
std::vector<Outcome> callsOfTheName(
    NetFaultBed& bed, Client& client, uint16_t port, int count, pt::time_duration budget, int threads = 4)
{
    // Sized before the threads start and never resized, so each thread can write its own element
    // without a lock.
    std::vector<Outcome> outcomes(static_cast<std::size_t>(count));
    // Hands every index to exactly one thread. Each thread takes one index past the end before it
    // stops, so 3000 calls from 4 threads leave it at 3004, which does no harm.
    std::atomic<int> next{0};
    // The threads are started inside the callback because a new thread on Linux takes the network
    // namespace of the thread that creates it. They are joined in there too, since they refer to
    // locals of this function.
    bed.on(Host::Client, [&] {
        std::vector<std::thread> callers;
        for (int t = 0; t < threads; ++t) {
            callers.emplace_back([&] {
                for (int i = next++; i < count; i = next++) {
                    // Starts at 1 and differs for each call of the batch, so an answer meant for
                    // another call is not counted as this one's.
                    const auto vehicle = static_cast<protocol::VehicleId>(i + 1);
                    if (i % 2 == 0) {
                        outcomes[static_cast<std::size_t>(i)] =
                            timedCall(client, SERVERS_NAME, port, vehicle, budget);
                        continue;
                    }
                    // The completion handler holds a reference to this promise, so the promise
                    // must live until the handler has run; waiting on its future below ensures
                    // that.
                    std::promise<Outcome> done;
                    const auto start = testsupport::Clock::now();
                    client.asyncCall(
                        SERVERS_NAME,
                        port,
                        Message::followerRequest(vehicle),
                        budget,
                        [&done, vehicle, start](const error_code& code, const Message& response) {
                            Outcome outcome;
                            outcome.code = code;
                            // The error code is tested first, so the response is read only on
                            // success.
                            outcome.answered = !code && response.getVehicleId() == vehicle;
                            outcome.seconds = testsupport::secondsSince(start);
                            done.set_value(outcome);
                        });
                    // Waiting here keeps each thread to one call at a time. At most `threads`
                    // calls are therefore in flight, which the attempt limit and the idle
                    // connection counts in the tests build on.
                    outcomes[static_cast<std::size_t>(i)] = done.get_future().get();
                }
            });
        }
        for (auto& caller : callers) {
            caller.join();
        }
    });
    return outcomes;
}

int answered(const std::vector<Outcome>& outcomes)
{
    return static_cast<int>(std::count_if(outcomes.begin(), outcomes.end(), [](const Outcome& outcome) {
        return outcome.answered;
    }));
}

class SpreadOverNamedServers : public NamedServers
{};

TEST_F(SpreadOverNamedServers, EachHealthyServerAnswersAboutAThirdOfTheCalls)
{
    // The order of declaration matters: the client is destroyed first, then the client host whose
    // networking it uses, and the servers last.
    ServerOnEachHost servers(*bed);
    setNameAddresses(addressesOf({Host::Server1, Host::Server2, Host::Server3}));
    ClientHost clientHost(*bed);
    Client client(clientHost.networking(), spreading());
    const auto outcomes = callsOfTheName(*bed, client, servers.port(), 3000, HEALTHY_BUDGET);
    EXPECT_EQ(answered(outcomes), 3000);
    std::printf("figures: 3000 calls answered %d; by host %ld %ld %ld\n",
                answered(outcomes),
                servers.on(Host::Server1).requests(),
                servers.on(Host::Server2).requests(),
                servers.on(Host::Server3).requests());
    for (const Host host : THREE_SERVER_HOSTS) {
        SCOPED_TRACE(addressOf(host));
        const long requests = servers.on(host).requests();
        // An even share would be 1000 of the 3000 calls. The limits of a quarter and a half leave
        // room for uneven picking but catch a host that is left out or preferred.
        EXPECT_GE(requests, 750);
        EXPECT_LE(requests, 1500);
    }
}

// A partitioned host costs a call one connect timeout per pause at most,
// and no call fails; healed, it answers again once the pause then running
// has ended.
TEST_F(SpreadOverNamedServers, APartitionedServerIsSetAsideAndAnswersAgainAfterItHeals)
{
    ServerOnEachHost servers(*bed);
    setNameAddresses(addressesOf({Host::Server1, Host::Server2, Host::Server3}));
    ClientHost clientHost(*bed);
    Client client(clientHost.networking(), spreading());
    // Shows that all calls succeed before the fault, so a later failure can be put down to the
    // partition.
    ASSERT_EQ(answered(callsOfTheName(*bed, client, servers.port(), 30, HEALTHY_BUDGET)), 30);
    bed->partition(Host::Server2);
    const auto partitioned = testsupport::Clock::now();
    // No call is in flight here, because the helper has returned, so any later rise means that a
    // request got through to the host.
    const long before = servers.on(Host::Server2).requests();
    std::vector<Outcome> during;
    while (testsupport::secondsSince(partitioned) < 3.0) {
        const auto some = callsOfTheName(*bed, client, servers.port(), 100, HEALTHY_BUDGET);
        during.insert(during.end(), some.begin(), some.end());
    }
    // Measured again after the loop, because the last batch may run past 3 s and the attempt limit
    // depends on the real time.
    const double lasted = testsupport::secondsSince(partitioned);
    EXPECT_EQ(answered(during), static_cast<int>(during.size()))
        << "a call failed while two servers answered";
    EXPECT_EQ(servers.on(Host::Server2).requests(), before);
    const auto aside = countsOf(client, Host::Server2);
    ASSERT_TRUE(aside);
    EXPECT_TRUE(aside->setAside);
    // Pauses of 1, 2, 4 s (each at least 0.8 of that): within `lasted`, the
    // calls that picked it before its first failure was known (one per
    // caller thread at most), then one per pause that ended.
    const long attempts = static_cast<long>(aside->failures);
    EXPECT_GE(attempts, 1);
    // For example, with `lasted` at 3.0 the sums 0.8 and 2.4 have passed but 5.6 has not, so the
    // limit is 4 + 1 + 1 = 6 attempts. The shortest possible pauses are used because they allow
    // the most attempts.
    EXPECT_LE(attempts,
              4 + (lasted > 0.8 ? 1 : 0) + (lasted > 0.8 + 1.6 ? 1 : 0) + (lasted > 0.8 + 1.6 + 3.2 ? 1 : 0));
    // Just under the 0.2 s connect timeout, so a call that waited out a whole failed connect is
    // counted despite small timing differences.
    const long slow = std::count_if(during.begin(), during.end(), [](const Outcome& outcome) {
        return outcome.seconds >= 0.19;
    });
    // Ties slow calls to real attempts, with four to spare for calls that were slow for another
    // reason. Six attempts would allow ten slow calls.
    EXPECT_LE(slow, attempts + 4) << "calls waited for the partitioned server more often than it was tried";
    double longest = 0;
    for (const auto& outcome : during) {
        longest = std::max(longest, outcome.seconds);
    }
    std::printf("figures: partitioned %.2f s: %zu calls, %d answered, %ld attempts at the partitioned host, "
                "%ld calls of 0.19 s or more, the longest %.3f s\n",
                lasted,
                during.size(),
                answered(during),
                attempts,
                slow,
                longest);

    bed->heal(Host::Server2);
    const auto healed = testsupport::Clock::now();
    // The pause then running ends within 4.8 s (the third, of 4 s + 20%).
    while (servers.on(Host::Server2).requests() == before && testsupport::secondsSince(healed) < 8.0) {
        // These calls are what gives the client a chance to try the healed host, so the loop
        // cannot simply sleep. They must all succeed, even while the host is still set aside.
        ASSERT_EQ(answered(callsOfTheName(*bed, client, servers.port(), 20, HEALTHY_BUDGET)), 20);
    }
    EXPECT_GT(servers.on(Host::Server2).requests(), before) << "not called again after healing";
    EXPECT_LT(testsupport::secondsSince(healed), 8.0);
    std::printf("figures: healed host called again after %.2f s\n", testsupport::secondsSince(healed));
    const long back = servers.on(Host::Server2).requests();
    ASSERT_EQ(answered(callsOfTheName(*bed, client, servers.port(), 90, HEALTHY_BUDGET)), 90);
    // An even share of the 90 calls is 30; 20 allows some unevenness yet shows more than a single
    // trial call.
    EXPECT_GE(servers.on(Host::Server2).requests() - back, 20) << "back, but without its share";
    EXPECT_FALSE(countsOf(client, Host::Server2)->setAside);
}

// With every host refusing, each call fails as it would without spreading:
// connection_refused, well within its budget.
TEST_F(SpreadOverNamedServers, EveryServerRefusingFailsEachCallAsWithoutSpreading)
{
    ServerOnEachHost servers(*bed);
    setNameAddresses(addressesOf({Host::Server1, Host::Server2, Host::Server3}));
    ClientHost clientHost(*bed);
    Client client(clientHost.networking(), spreading());
    // Uses the default options and serves as the reference: its result under the same fault is
    // what the spreading client has to match.
    Client plain(clientHost.networking());
    ASSERT_EQ(answered(callsOfTheName(*bed, client, servers.port(), 6, HEALTHY_BUDGET)), 6);
    for (const Host host : THREE_SERVER_HOSTS) {
        bed->refuse(host);
    }
    const auto without = bed->on(Host::Client, [&] {
        return timedCall(plain, SERVERS_NAME, servers.port(), 1, HEALTHY_BUDGET);
    });
    EXPECT_EQ(without.code, boost::asio::error::connection_refused);
    const auto outcomes = callsOfTheName(*bed, client, servers.port(), 20, HEALTHY_BUDGET, 2);
    double longest = 0;
    for (const auto& outcome : outcomes) {
        longest = std::max(longest, outcome.seconds);
    }
    std::printf(
        "figures: all refusing: 20 calls, %d answered, the longest %.3f s\n", answered(outcomes), longest);
    for (const auto& outcome : outcomes) {
        EXPECT_FALSE(outcome.answered);
        // Holds for the late calls too, when earlier failures may already have set hosts aside:
        // the caller must still see the refusal and not some other error.
        EXPECT_EQ(outcome.code, without.code) << describe(outcome.code);
        EXPECT_LT(outcome.seconds, 2.0);
    }
    for (const Host host : THREE_SERVER_HOSTS) {
        EXPECT_TRUE(countsOf(client, host)->setAside) << addressOf(host);
    }
}

/// A server on each host that keeps its connections.
class KeepingServers
{
public:
    explicit KeepingServers(NetFaultBed& bed)
    {
        const auto keeping = [](networking::Networking& net) {
            Server::Options options;
            options.keepConnections = true;
            return Server::create(net, options);
        };
        for (const Host host : THREE_SERVER_HOSTS) {
            // The first server is given port 0, so the system picks a free one. The list is no
            // longer empty for the others, which take the first one's port, as a call to the name
            // carries a single port for all hosts.
            servers.push_back(std::make_unique<ServerHost>(
                bed, host, servers.empty() ? 0 : port(), [] {}, keeping));
        }
    }

    uint16_t port() const { return servers.front()->port; }
    long requests(Host host) const { return servers.at(indexOf(host))->requests(); }

private:
    std::vector<std::unique_ptr<ServerHost>> servers;
};

// The name gains a host: it gets calls after the next resolution. It loses
// one: that one gets no new calls, and its waiting connection is closed.
TEST_F(SpreadOverNamedServers, AnAddressAddedGetsCallsAndOneRemovedNoneAndItsWaitingConnectionsClose)
{
    KeepingServers servers(*bed);
    setNameAddresses(addressesOf({Host::Server1, Host::Server2}));
    ClientHost clientHost(*bed);
    Client client(clientHost.networking(), spreading(true));
    // One calling thread means one call at a time, so a single kept connection per host is enough.
    // That makes the idle count below equal to the number of hosts in use: two here, three once
    // Server3 joins.
    ASSERT_EQ(answered(callsOfTheName(*bed, client, servers.port(), 20, HEALTHY_BUDGET, 1)), 20);
    EXPECT_EQ(servers.requests(Host::Server3), 0);
    EXPECT_EQ(client.statistics().idle, 2u);

    setNameAddresses(addressesOf({Host::Server1, Host::Server2, Host::Server3}));
    const auto added = testsupport::Clock::now();
    while (servers.requests(Host::Server3) == 0 && testsupport::secondsSince(added) < 5.0) {
        ASSERT_EQ(answered(callsOfTheName(*bed, client, servers.port(), 10, HEALTHY_BUDGET, 1)), 10);
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_GT(servers.requests(Host::Server3), 0) << "the added address got no calls";
    EXPECT_LT(testsupport::secondsSince(added), 3.5) << "later than the next resolution";
    std::printf("figures: added address called after %.2f s\n", testsupport::secondsSince(added));
    // Nine calls are three for each host in an even spread, so each should have a waiting
    // connection when the idle ones are counted.
    ASSERT_EQ(answered(callsOfTheName(*bed, client, servers.port(), 9, HEALTHY_BUDGET, 1)), 9);
    EXPECT_EQ(client.statistics().idle, 3u);

    setNameAddresses(addressesOf({Host::Server2, Host::Server3}));
    const auto removed = testsupport::Clock::now();
    // Waits for the address to leave the client's list, not for calls to stop, since a host may go
    // without calls for a moment while still listed.
    while (countsOf(client, Host::Server1) && testsupport::secondsSince(removed) < 5.0) {
        ASSERT_EQ(answered(callsOfTheName(*bed, client, servers.port(), 4, HEALTHY_BUDGET, 1)), 4);
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(countsOf(client, Host::Server1)) << "still in the list";
    EXPECT_LT(testsupport::secondsSince(removed), 3.5) << "later than the next resolution";
    std::printf("figures: removed address out of the list after %.2f s\n",
                testsupport::secondsSince(removed));
    // Read only after the address has left the list, because calls made before that could still
    // rightly go there.
    const long last = servers.requests(Host::Server1);
    ASSERT_EQ(answered(callsOfTheName(*bed, client, servers.port(), 30, HEALTHY_BUDGET, 1)), 30);
    EXPECT_EQ(servers.requests(Host::Server1), last) << "a call went to the removed address";
    EXPECT_EQ(client.statistics().idle, 2u) << "the removed address's connection still waits";
}

// The name stops resolving: the calls go on over the list they had, and
// the first resolution that works again is taken up.
TEST_F(SpreadOverNamedServers, ANameThatNoLongerResolvesKeepsItsList)
{
    ServerOnEachHost servers(*bed);
    setNameAddresses(addressesOf({Host::Server1, Host::Server2}));
    ClientHost clientHost(*bed);
    Client client(clientHost.networking(), spreading());
    ASSERT_EQ(answered(callsOfTheName(*bed, client, servers.port(), 10, HEALTHY_BUDGET, 1)), 10);
    setNameAddresses({});
    const auto gone = testsupport::Clock::now();
    // Lasts more than two resolve intervals, so the list has to survive repeated failed
    // resolutions and not just the time until the first.
    while (testsupport::secondsSince(gone) < 2.5) {
        ASSERT_EQ(answered(callsOfTheName(*bed, client, servers.port(), 10, HEALTHY_BUDGET, 1)), 10);
        std::this_thread::sleep_for(50ms);
    }
    const auto first = servers.requests();
    setNameAddresses(addressesOf({Host::Server3}));
    const auto back = testsupport::Clock::now();
    while (servers.on(Host::Server3).requests() == 0 && testsupport::secondsSince(back) < 5.0) {
        ASSERT_EQ(answered(callsOfTheName(*bed, client, servers.port(), 10, HEALTHY_BUDGET, 1)), 10);
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_GT(servers.on(Host::Server3).requests(), 0);
    // Taken once Server3 has had a call, which shows that the new list is in use. From here on the
    // counts of the two old hosts must stand still.
    const auto settled = servers.requests();
    ASSERT_EQ(answered(callsOfTheName(*bed, client, servers.port(), 10, HEALTHY_BUDGET, 1)), 10);
    EXPECT_EQ(servers.on(Host::Server1).requests(), settled[0]);
    EXPECT_EQ(servers.on(Host::Server2).requests(), settled[1]);
    // Ten requests came before the name was emptied, so a sum above 20 shows that the old hosts
    // went on serving well after it stopped resolving.
    EXPECT_GT(first[0] + first[1], 20);
}

} // namespace
