// A client that spreads its calls over several addresses: the order each
// call takes (round robin, set-aside addresses last, one probe when a pause
// ends), the pauses and their jitter, the lists of names resolved again in
// the background, and the calls themselves on every path, plaintext and TLS,
// against servers on 127.0.0.1 given as an endpoint list.
#include <networking/ServiceClient.hpp>

#include "PlatoonCreateNetworkMessage.hpp"
#include "PlatoonCreateNetworkService.hpp"
#include "TestCertificates.hpp"
#include "TestSupport.hpp"

#include <networking/Networking.hpp>
#include <networking/ServiceServer.hpp>
#include <networking/Tls.hpp>
#include <networking/detail/client/AddressSpread.hpp>
#include <networking/detail/client/SpreadRegistry.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <boost/version.hpp>

#if BOOST_VERSION >= 107700
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
namespace tls = networking::tls;
namespace pt = boost::posix_time;
using Message = protocol::PlatoonCreateNetworkMessage;
using Service = protocol::PlatoonCreateNetworkService;
using Client = networking::service::Client<Service>;
using Server = networking::service::Server<Service>;
using boost::system::error_code;
using Endpoint = boost::asio::ip::tcp::endpoint;
using networking::detail::AddressSpread;
using networking::detail::SteadyClock;

// Loopback endpoints that differ in the port alone. The AddressSpread tests below open no
// connections, so there the ports 1, 2, 3 serve as labels that tell the addresses apart; the tests
// with servers pass real ports.
Endpoint local(uint16_t port)
{
    return Endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
}

// ---------------------------------------------------------------------------
// The order of calls and the pauses, step by step.

TEST(AddressSpreadTest, EachCallStartsAtTheNextAddressInTurn)
{
    AddressSpread list({local(1), local(2), local(3)});
    // The clock is read once and handed to the list as an argument. The tests of the order and the
    // pauses move this value by hand, so pauses of many seconds take no real time.
    const auto now = SteadyClock::now();
    std::vector<uint16_t> firsts;
    for (int call = 0; call < 6; ++call) {
        const auto order = list.orderFor(now);
        ASSERT_EQ(order.size(), 3u);
        firsts.push_back(order.front().port());
        // The others follow in the list's order, from there on.
        EXPECT_EQ(order[1].port(), order[0].port() % 3 + 1);
        // The formula wraps the ports 1 to 3 round: after 1 comes 2, after 2 comes 3, and 3 % 3 +
        // 1 gives 1 again. A call that starts at 3 therefore has the order 3, 1, 2.
        EXPECT_EQ(order[2].port(), order[1].port() % 3 + 1);
    }
    EXPECT_EQ(firsts, (std::vector<uint16_t>{1, 2, 3, 1, 2, 3}));
}

TEST(AddressSpreadTest, AnAddressSetAsideComesLastAndTheOthersShareTheCalls)
{
    AddressSpread list({local(1), local(2), local(3)});
    const auto now = SteadyClock::now();
    // A first pause lasts at least 0.8 s with its jitter, so the calls below, asked for at 100 ms,
    // all fall within it.
    list.setAside(local(2), now);
    std::vector<uint16_t> firsts;
    for (int call = 0; call < 4; ++call) {
        // The set-aside address is still part of the order, as its last entry, so that a call can
        // fall back on it when the others fail.
        const auto order = list.orderFor(now + 100ms);
        ASSERT_EQ(order.size(), 3u);
        EXPECT_EQ(order.back().port(), 2);
        firsts.push_back(order.front().port());
    }
    // Four calls over the two remaining addresses make two each. The counts are compared rather
    // than the sequence, so the test does not fix which of the two is first.
    EXPECT_EQ(std::count(firsts.begin(), firsts.end(), 1), 2);
    EXPECT_EQ(std::count(firsts.begin(), firsts.end(), 3), 2);
}

TEST(AddressSpreadTest, PausesDoubleUpToThirtySecondsWithinTheirJitter)
{
    AddressSpread list({local(1), local(2)});
    // Nominal lengths in seconds, before the jitter of a fifth either way. After 16 the doubling
    // would give 32, which the limit cuts to 30; with jitter a pause of 30 may come out between 24
    // and 36.
    const std::vector<double> pauses{1, 2, 4, 8, 16, 30, 30, 30};
    auto now = SteadyClock::now();
    for (const double pause : pauses) {
        list.setAside(local(1), now);
        const auto until = list.setAsideUntil(local(1));
        ASSERT_TRUE(until.has_value());
        const double seconds = std::chrono::duration<double>(*until - now).count();
        EXPECT_GE(seconds, pause * 0.8) << "pause of " << pause << " s";
        EXPECT_LE(seconds, pause * 1.2) << "pause of " << pause << " s";
        // The next failure has to come when the pause has ended, since one within it would leave
        // the pause unchanged. A failure at exactly the end already counts as a new one and
        // lengthens the pause.
        now = *until;
    }
    // The first success ends the pause; the next failure starts again at 1 s.
    list.reached(local(1), false);
    EXPECT_FALSE(list.setAsideUntil(local(1)).has_value());
    // Here now is the end of the last pause of about 30 s. Without the success in between, this
    // failure would give another pause of that length, far above the 1.2 s allowed below.
    list.setAside(local(1), now);
    const double seconds = std::chrono::duration<double>(*list.setAsideUntil(local(1)) - now).count();
    EXPECT_GE(seconds, 0.8);
    EXPECT_LE(seconds, 1.2);
}

// Calls under way when an address failed fail too: their failures are of
// the same outage, and leave the pause as it is.
TEST(AddressSpreadTest, FailuresWithinAPauseDoNotLengthenIt)
{
    AddressSpread list({local(1), local(2)});
    const auto now = SteadyClock::now();
    list.setAside(local(1), now);
    const auto until = *list.setAsideUntil(local(1));
    for (int inFlight = 1; inFlight <= 4; ++inFlight) {
        // These failures come 1 to 4 ms after the first, well inside a pause of at least 0.8 s. If
        // each of them counted, four calls failing together would push the pause from 1 s to 16 s.
        list.setAside(local(1), now + std::chrono::milliseconds(inFlight));
    }
    EXPECT_EQ(*list.setAsideUntil(local(1)), until);
    list.setAside(local(1), until + 1ms); // the pause is over: the next one is longer
    const double seconds = std::chrono::duration<double>(*list.setAsideUntil(local(1)) - until).count();
    EXPECT_GE(seconds, 1.6);
    EXPECT_LE(seconds, 2.4);
}

// Each address fails once at the same moment, so the nominal pause is 1 s for all fifty and any
// difference between them comes from the jitter. Without it, addresses that failed together would
// be tried again together.
TEST(AddressSpreadTest, TheJitterSpreadsThePausesOfManyAddresses)
{
    std::vector<Endpoint> endpoints;
    for (uint16_t port = 1; port <= 50; ++port) {
        endpoints.push_back(local(port));
    }
    AddressSpread list(endpoints);
    const auto now = SteadyClock::now();
    // Both starting values lie outside the range of 0.8 to 1.2, so the first pause measured
    // replaces them.
    double shortest = 2;
    double longest = 0;
    for (const auto& endpoint : endpoints) {
        list.setAside(endpoint, now);
        const double seconds = std::chrono::duration<double>(*list.setAsideUntil(endpoint) - now).count();
        shortest = std::min(shortest, seconds);
        longest = std::max(longest, seconds);
    }
    EXPECT_GE(shortest, 0.8);
    EXPECT_LE(longest, 1.2);
    // The allowed range is 0.4 s wide. The test asks for an eighth of it between the shortest and
    // the longest pause, which shows that the values vary without depending on how they are
    // distributed.
    EXPECT_GT(longest - shortest, 0.05) << "fifty pauses all alike: no jitter";
}

TEST(AddressSpreadTest, WhenAPauseEndsOneCallProbesTheAddressFirstAndTheOthersKeepAway)
{
    AddressSpread list({local(1), local(2), local(3)});
    const auto now = SteadyClock::now();
    list.setAside(local(1), now);
    // One millisecond past the end of the pause, so that the address is due for a probe. The same
    // instant is used for the probe and for the calls after it.
    const auto over = *list.setAsideUntil(local(1)) + 1ms;
    // Asking for an order changes the list: the first caller after the pause is given the probe,
    // and that is remembered. The next three calls ask at the same instant and get port 1 last,
    // since its probe has not been reported on yet.
    const auto probe = list.orderFor(over);
    EXPECT_EQ(probe.front().port(), 1);
    for (int call = 0; call < 3; ++call) {
        const auto order = list.orderFor(over);
        EXPECT_NE(order.front().port(), 1);
        EXPECT_EQ(order.back().port(), 1);
    }
    // The probe failed: set aside again, for twice as long.
    list.setAside(local(1), over);
    // The failed probe counts as the second failure in a row, so the nominal pause is 2 s, which
    // the jitter makes 1.6 to 2.4 s.
    const double seconds = std::chrono::duration<double>(*list.setAsideUntil(local(1)) - over).count();
    EXPECT_GE(seconds, 1.6);
    EXPECT_LE(seconds, 2.4);
    // A probe that reached the server ends the pause.
    const auto second = *list.setAsideUntil(local(1)) + 1ms;
    EXPECT_EQ(list.orderFor(second).front().port(), 1);
    list.reached(local(1), false);
    std::vector<uint16_t> firsts;
    for (int call = 0; call < 3; ++call) {
        // With the pause ended, three calls over three addresses start once at each of them. Had
        // the success not been reported, port 1 would have stayed last as it did for the callers
        // above.
        firsts.push_back(list.orderFor(second).front().port());
    }
    EXPECT_EQ(std::count(firsts.begin(), firsts.end(), 1), 1);
}

TEST(AddressSpreadTest, EveryAddressSetAsideIsTriedAnywaySoonestBackFirst)
{
    AddressSpread list({local(1), local(2), local(3)});
    const auto now = SteadyClock::now();
    // Back within 0.8-1.2 s, 1.3-1.7 s and (twice: 2 s after 1.3 s) 2.9-3.7 s.
    list.setAside(local(3), now);
    // Failing 500 ms later shifts the whole pause, so its earliest end at 1.3 s is still after the
    // latest end of port 3's pause at 1.2 s. The jitter cannot swap the two.
    list.setAside(local(2), now + 500ms);
    list.setAside(local(1), now + 1ms);
    // The first pause of port 1 ends by 1.201 s at the latest, so a failure at 1.3 s is a new one
    // and doubles the pause. Any earlier than that end, it would have been ignored.
    list.setAside(local(1), now + 1300ms);
    // At 10 ms none of the pauses is over. The expected order 3, 2, 1 is the reverse of the
    // list's, so it can come from the ends of the pauses and not from the turn.
    const auto order = list.orderFor(now + 10ms);
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0].port(), 3);
    EXPECT_EQ(order[1].port(), 2);
    EXPECT_EQ(order[2].port(), 1);
}

TEST(AddressSpreadTest, ANewListKeepsTheStateOfAddressesThatStayAndNamesThoseThatLeft)
{
    // Declared before the list, because the callback given to the list refers to it and must not
    // outlive it.
    std::vector<Endpoint> handedOver;
    AddressSpread list({local(1), local(2), local(3)},
                       std::make_shared<const AddressSpread::Left>([&](const Endpoint& endpoint) {
                           handedOver.push_back(endpoint);
                       }));
    const auto now = SteadyClock::now();
    list.setAside(local(2), now);
    // The new list names port 4 twice and is expected to hold it once. The addresses that left
    // come back as the return value, in their old order; the callback is not run for them here, as
    // the check for an empty handedOver further down shows.
    const auto left = list.replace({local(2), local(4), local(4)});
    EXPECT_EQ(left, (std::vector<Endpoint>{local(1), local(3)}));
    EXPECT_EQ(list.endpoints(), (std::vector<Endpoint>{local(2), local(4)}));
    EXPECT_TRUE(list.setAsideUntil(local(2)).has_value());
    const auto order = list.orderFor(now + 1ms);
    // Port 2 kept its pause across the change and is still within it, so the newcomer goes first.
    EXPECT_EQ(order.front().port(), 4);
    // A call to an address that left, ending well after it left: what it
    // kept is handed over too. One that stayed is not.
    list.reached(local(4), false);
    EXPECT_TRUE(handedOver.empty());
    list.reached(local(3), false);
    EXPECT_EQ(handedOver, std::vector<Endpoint>{local(3)});
}

// ---------------------------------------------------------------------------
// Names resolved again in the background.

// The local resolver refuses a label longer than 63 bytes without asking a
// name server.
const std::string UNRESOLVABLE = std::string(70, 'x') + ".invalid";

// Polls the condition every 5 ms until it holds or the limit has passed. It is tested before the
// clock is looked at, so it runs at least once even with a limit of zero. Callers may give it side
// effects: the registry tests ask for the list in it, once per pass.
template <typename Condition> bool within(std::chrono::milliseconds limit, Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(SpreadRegistryTest, AListIsResolvedAgainAfterItsIntervalAndAnAddressThatLeftIsHandedOver)
{
    networking::Networking net;
    // The interval of 50 ms is short enough for the test to wait out, yet long enough for the two
    // checks right after the install to find the list as it was put in.
    networking::detail::SpreadRegistry registry({std::chrono::milliseconds(50), std::chrono::seconds(1)});
    std::mutex mutex;
    std::vector<Endpoint> removed;
    // The callback may run on another thread than the test's, which is why the vector has a mutex
    // on both sides.
    registry.setOnRemoved([&](const Endpoint& endpoint) {
        const std::lock_guard<std::mutex> lock(mutex);
        removed.push_back(endpoint);
    });
    // "localhost" resolves from the hosts file: 127.0.0.1 (and maybe ::1).
    const auto list = registry.install("localhost", "7", {local(1), local(7)});
    // This compares the pointers: the registry hands out the installed object itself. A later
    // resolution changes that object in place, so the test can go on reading the new endpoints
    // through list.
    EXPECT_EQ(registry.named("localhost", "7", net.getIoService()), list);
    EXPECT_EQ(list->endpoints().size(), 2u); // within the interval: as installed
    ASSERT_TRUE(within(10s, [&] {
        // The lock is taken after this call and not before it. A std::mutex is not recursive, so a
        // callback run from inside named() would block for good if this thread already held it.
        registry.named("localhost", "7", net.getIoService());
        const std::lock_guard<std::mutex> lock(mutex);
        return !removed.empty();
    }));
    const std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(removed, std::vector<Endpoint>{local(1)});
    const auto now = list->endpoints();
    // The new list is searched rather than compared as a whole, because a ::1 beside the IPv4
    // address is allowed.
    EXPECT_NE(std::find(now.begin(), now.end(), local(7)), now.end());
}

TEST(SpreadRegistryTest, AFailedResolutionKeepsTheOldListAndIsTriedAgain)
{
    networking::Networking net;
    networking::detail::SpreadRegistry registry({std::chrono::milliseconds(20), std::chrono::seconds(1)});
    const auto list = registry.install(UNRESOLVABLE, "7", {local(1), local(2)});
    ASSERT_TRUE(within(10s, [&] {
        registry.named(UNRESOLVABLE, "7", net.getIoService());
        // Three ended resolutions show that a failure does not stop the attempts: at least two
        // were started after the first had failed. Each pass asks for the list again, as a call
        // would.
        return registry.resolutionsEnded() >= 3;
    }));
    // An empty result must not replace the list, or one failed lookup would leave the client with
    // no address to call.
    EXPECT_EQ(list->endpoints(), (std::vector<Endpoint>{local(1), local(2)}));
}

// A background resolution outlives neither the loop nor the client: the
// Networking goes while one may run, then the client; or the client first.
TEST(SpreadLifetimeTest, NothingOfABackgroundResolutionOutlivesWhatItUses)
{
    Server::Options plain;
    networking::Networking serverNet;
    auto server = Server::create(serverNet, plain);
    server->advertiseService("127.0.0.1", 0, [](const Endpoint&, const Message& request) {
        return Message::acceptResponse(request.getVehicleId(), 5);
    });
    const auto port = server->localEndpoint().port();
    // Both orders of destruction are gone through. The client and its Networking are held by
    // pointers made anew in each round, so that the test, and not the order of declaration,
    // decides which goes first.
    for (const bool clientFirst : {false, true}) {
        SCOPED_TRACE(clientFirst ? "client first" : "Networking first");
        auto net = std::make_unique<networking::Networking>();
        Client::Options options;
        options.spreadCalls = true;
        // With an interval of 1 ms and sleeps of 2 ms between the calls, each call after the first
        // finds the list due for another resolution.
        options.resolveInterval = pt::milliseconds(1);
        auto client = std::make_unique<Client>(*net, options);
        for (int call = 0; call < 3; ++call) {
            // "localhost" from the hosts file; a ::1 it may also stand for refuses.
            EXPECT_EQ(
                client->call("localhost", port, Message::followerRequest(1), pt::seconds(10)).getPlatoonId(),
                5u);
            std::this_thread::sleep_for(2ms);
        }
        std::promise<void> ran;
        client->asyncCall("localhost",
                          port,
                          Message::followerRequest(1),
                          pt::seconds(10),
                          [&](const error_code& error, const Message&) {
                              EXPECT_FALSE(error) << error.message();
                              ran.set_value();
                          });
        // The handler refers to the promise on this round's stack, so the round must not go on to
        // its end before the handler has run.
        ASSERT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
        std::this_thread::sleep_for(2ms);
        client->call("localhost", port, Message::followerRequest(1), pt::seconds(10)); // starts one more
        if (clientFirst) {
            client.reset();
            net.reset();
        } else {
            net.reset();
            client.reset();
        }
    }
    server->stop();
}

// The Networking goes while spread asyncCalls are under way, between
// attempts or in one: nothing of them is left to run, and the client (its
// lists) goes afterwards.
TEST(SpreadLifetimeTest, TheNetworkingGoesWhileSpreadCallsAreUnderWay)
{
    FullListener silent;
    RefusingPort refusing;
    auto net = std::make_unique<networking::Networking>();
    Client::Options options;
    options.spreadCalls = true;
    // The silent address holds an attempt for 50 ms and the refusing one ends at once. When the
    // Networking goes at about 80 ms, calls can be in an attempt, between two, or already ended.
    options.connectTimeout = pt::milliseconds(50);
    auto client = std::make_unique<Client>(*net, options);
    const std::vector<Endpoint> endpoints{local(silent.port()), local(refusing.port())};
    const auto list = Client::Resolver::results_type::create(endpoints.begin(), endpoints.end(), "", "");
    // The handlers share ownership of the counter. One that ran too late would still count into
    // valid memory, and the test would report it instead of crashing.
    auto handled = std::make_shared<std::atomic<int>>(0);
    for (int call = 0; call < 20; ++call) {
        client->asyncCall(list.begin(),
                          Message::followerRequest(1),
                          pt::seconds(30),
                          [handled](const error_code&, const Message&) {
                              ++*handled;
                          });
    }
    std::this_thread::sleep_for(80ms);
    const auto start = std::chrono::steady_clock::now();
    net.reset();
    // The calls had a budget of 30 s, so a destructor that waited for them to run out would exceed
    // this limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // How many calls ended before the Networking went depends on timing, so the test fixes no
    // number. It notes the count now and requires it to stay the same through the next 200 ms.
    const int whenGone = handled->load();
    client.reset();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(handled->load(), whenGone) << "a handler ran after its Networking was gone";
}

// ---------------------------------------------------------------------------
// Calls on every path against servers on 127.0.0.1.

enum class Path
{
    blocking,
    // The blocking call is made from a handler on the Networking's own loop. The thread that would
    // run other handlers is then the one that waits, so the call has to finish without their help.
    blockingOnLoop,
    async,
};

struct PathCase
{
    const char* name;
    Path path;
    bool overTls;
};

// Without this, GoogleTest would print the parameter of a failed case as raw bytes.
void PrintTo(const PathCase& pathCase, std::ostream* out)
{
    *out << pathCase.name;
}

std::shared_ptr<const tls::ServerContext> serverContext()
{
    const auto& made = TestCertificates::get();
    return tls::ServerContext::create(tls::ServerOptions{made.server, made.authorityPem, true});
}

std::shared_ptr<const tls::ClientContext> clientContext()
{
    const auto& made = TestCertificates::get();
    return tls::ClientContext::create(tls::ClientOptions{made.authorityPem, made.client, ""});
}

/// A server on 127.0.0.1 that counts the requests it answered.
class CountingServer
{
public:
    // Port 0 lets the system choose a free one, which is read back once the service is advertised.
    // The response carries the vehicle's id plus 1 as its platoon, so vehicle 7 gets platoon 8 and
    // a test can tell that a response belongs to its own request.
    explicit CountingServer(bool overTls, bool keepConnections = false)
    {
        Server::Options options;
        options.keepConnections = keepConnections;
        if (overTls) {
            options.tls = serverContext();
        }
        server = Server::create(net, options);
        server->advertiseService("127.0.0.1", 0, [this](const Endpoint&, const Message& request) {
            // Counted before the response is made, so a client that holds its response finds the
            // request already in the count. The counter is atomic because the handler and the test
            // run on different threads.
            ++answered;
            return Message::acceptResponse(request.getVehicleId(), request.getVehicleId() + 1);
        });
        listening = server->localEndpoint().port();
    }
    // The server is stopped in the destructor's body, before any member goes: the handler uses
    // answered, which is destroyed ahead of server and net.
    ~CountingServer() { stop(); }

    void stop()
    {
        if (server) {
            server->stop();
            // Dropping the pointer makes a second stop() do nothing, so a test may stop the server
            // early and leave the destructor to run as usual.
            server.reset();
        }
    }

    Endpoint endpoint() const { return local(listening); }
    uint16_t port() const { return listening; }
    int count() const { return answered.load(); }

private:
    networking::Networking net;
    Server::Ptr server;
    std::atomic<int> answered{0};
    uint16_t listening = 0;
};

/// How a call ended: its code, and the text of what a blocking call threw.
struct Ending
{
    bool answered = false;
    // Stays clear when the call was answered, and also when a blocking call threw something other
    // than a system_error; then what alone tells the reason. On the async path it is the other way
    // round: the code is set and what is empty.
    error_code code;
    std::string what;
    protocol::PlatoonId platoon = 0;
};

class SpreadCallsTest : public testing::TestWithParam<PathCase>
{
protected:
    Client::Options options(bool spread = true) const
    {
        Client::Options made;
        if (GetParam().overTls) {
            made.tls = clientContext();
        }
        made.spreadCalls = spread;
        // Short, so that a silent address costs a test a fraction of a second, while a connection
        // on the loopback is made far sooner.
        made.connectTimeout = pt::milliseconds(300);
        return made;
    }

    std::unique_ptr<CountingServer> startServer(bool keepConnections = false)
    {
        return std::make_unique<CountingServer>(GetParam().overTls, keepConnections);
    }

    /// One call of `vehicle` over `endpoints` by the case's path.
    Ending call(Client& client,
                const std::vector<Endpoint>& endpoints,
                int vehicle,
                pt::time_duration budget = pt::seconds(10))
    {
        // The endpoints are packed as a resolver's result, so the client takes them as an address
        // list and has no name to look up.
        const auto list = Client::Resolver::results_type::create(endpoints.begin(), endpoints.end(), "", "");
        const Client::EndpointIterator first = list.begin();
        const auto request = Message::followerRequest(static_cast<protocol::VehicleId>(vehicle));
        // Shared by the two blocking paths. It turns exceptions into an Ending, which matters on
        // the loop, where one that escaped would leave the handler and never reach the test. The
        // system_error is caught first because it is a std::exception too and would otherwise lose
        // its code.
        auto blocking = [&] {
            Ending ending;
            try {
                const auto response = client.call(first, request, budget);
                ending.answered = true;
                ending.platoon = response.getPlatoonId();
            } catch (const boost::system::system_error& failure) {
                ending.code = failure.code();
                ending.what = failure.what();
            } catch (const std::exception& failure) {
                ending.what = failure.what();
            }
            return ending;
        };
        std::promise<Ending> ended;
        auto ending = ended.get_future();
        switch (GetParam().path) {
        case Path::blocking:
            return blocking();
        case Path::blockingOnLoop:
            boost::asio::post(net.getIoService(), [&] {
                ended.set_value(blocking());
            });
            break;
        case Path::async:
            client.asyncCall(
                first, request, budget, [&ended](const error_code& error, const Message& response) {
                    // The response is read only when there was no error; after a failure the
                    // platoon is left at 0.
                    ended.set_value(Ending{!error, error, "", error ? 0 : response.getPlatoonId()});
                });
            break;
        }
        // The longest budget used is 10 s, so a wait of 60 s means that the call hangs. The
        // exception then fails the test instead of blocking the whole run.
        if (ending.wait_for(60s) != std::future_status::ready) {
            throw std::runtime_error("the call never ended");
        }
        return ending.get();
    }

    // The entry is returned as a copy, so callers may pass the temporary from client.statistics()
    // and use the result afterwards. The result is empty when the address has no entry, hence the
    // checks before it is dereferenced.
    static std::optional<Client::AddressStatistics> countsOf(const Client::Statistics& statistics,
                                                             const Endpoint& endpoint)
    {
        for (const auto& entry : statistics.addresses) {
            if (entry.endpoint == endpoint) {
                return entry;
            }
        }
        return std::nullopt;
    }

    networking::Networking net;
};

TEST_P(SpreadCallsTest, CallsGoToEachServerInTurn)
{
    std::vector<std::unique_ptr<CountingServer>> servers;
    std::vector<Endpoint> endpoints;
    for (int i = 0; i < 3; ++i) {
        servers.push_back(startServer());
        endpoints.push_back(servers.back()->endpoint());
    }
    Client client(net, options());
    for (int vehicle = 1; vehicle <= 30; ++vehicle) {
        const auto ending = call(client, endpoints, vehicle);
        ASSERT_TRUE(ending.answered) << ending.what << ending.code.message();
        EXPECT_EQ(ending.platoon, static_cast<protocol::PlatoonId>(vehicle + 1));
    }
    for (const auto& server : servers) {
        // The calls are made one after another, so the turns come out exactly: 30 calls over 3
        // servers are 10 each.
        EXPECT_EQ(server->count(), 10) << "server on port " << server->port();
    }
    const auto statistics = client.statistics();
    ASSERT_EQ(statistics.addresses.size(), 3u);
    for (const auto& entry : statistics.addresses) {
        EXPECT_EQ(entry.calls, 10u);
        EXPECT_EQ(entry.failures, 0u);
        EXPECT_FALSE(entry.setAside);
    }
}

// With kept connections each address keeps its own: one opened per server,
// every later call to it reusing it.
TEST_P(SpreadCallsTest, KeptConnectionsAreKeptPerAddress)
{
    std::vector<std::unique_ptr<CountingServer>> servers;
    std::vector<Endpoint> endpoints;
    for (int i = 0; i < 3; ++i) {
        servers.push_back(startServer(true));
        endpoints.push_back(servers.back()->endpoint());
    }
    auto keeping = options();
    // Both ends are told to keep connections, the servers above and the client here. A server that
    // closed after its response would leave nothing to reuse.
    keeping.keepConnections = true;
    Client client(net, keeping);
    for (int vehicle = 1; vehicle <= 30; ++vehicle) {
        const auto ending = call(client, endpoints, vehicle);
        ASSERT_TRUE(ending.answered) << ending.what << ending.code.message();
    }
    for (const auto& server : servers) {
        EXPECT_EQ(server->count(), 10) << "server on port " << server->port();
    }
    const auto statistics = client.statistics();
    EXPECT_EQ(statistics.opened, 3u);
    // The first call to each of the three servers opens a connection and the other 27 of the 30
    // reuse one. No two calls overlap, so a kept connection is idle again when its server's next
    // turn comes.
    EXPECT_EQ(statistics.reused, 27u);
    EXPECT_EQ(statistics.idle, 3u);
    ASSERT_EQ(statistics.addresses.size(), 3u);
    for (const auto& entry : statistics.addresses) {
        EXPECT_EQ(entry.calls, 10u);
    }
}

// Without spreadCalls every call goes to the first address that accepts, as
// it always did; and a copy of a spreading client shares its turns.
TEST_P(SpreadCallsTest, WithoutSpreadingEveryCallGoesToTheFirstAndCopiesShareTheirTurn)
{
    std::vector<std::unique_ptr<CountingServer>> servers;
    std::vector<Endpoint> endpoints;
    for (int i = 0; i < 2; ++i) {
        servers.push_back(startServer());
        endpoints.push_back(servers.back()->endpoint());
    }
    Client plain(net, options(false));
    for (int vehicle = 1; vehicle <= 4; ++vehicle) {
        ASSERT_TRUE(call(plain, endpoints, vehicle).answered);
    }
    EXPECT_EQ(servers[0]->count(), 4);
    EXPECT_EQ(servers[1]->count(), 0);
    // Counts per address belong to spreading; a client without it reports none.
    EXPECT_TRUE(plain.statistics().addresses.empty());

    Client spreading(net, options());
    Client copy = spreading;
    for (int vehicle = 1; vehicle <= 4; ++vehicle) {
        ASSERT_TRUE(call(vehicle % 2 ? spreading : copy, endpoints, vehicle).answered);
    }
    // The counts go on from those of the plain client: the first server had 4 and gets 2 of the
    // four spread calls, the second had none and gets the other 2.
    EXPECT_EQ(servers[0]->count(), 6);
    EXPECT_EQ(servers[1]->count(), 2);
}

// A refused address is set aside: the calls go on to the others and none
// fails; within its pause no call tries it again.
TEST_P(SpreadCallsTest, ARefusedAddressIsSetAsideAndNoCallFails)
{
    auto first = startServer();
    RefusingPort refusing;
    auto third = startServer();
    const std::vector<Endpoint> endpoints{first->endpoint(), local(refusing.port()), third->endpoint()};
    Client client(net, options());
    const auto start = std::chrono::steady_clock::now();
    for (int vehicle = 1; vehicle <= 12; ++vehicle) {
        const auto ending = call(client, endpoints, vehicle);
        ASSERT_TRUE(ending.answered) << ending.what << ending.code.message();
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(first->count() + third->count(), 12);
    // At least 5 and not exactly 6, because the call that met the refusal was passed on to one of
    // the two and shifts the balance between them.
    EXPECT_GE(first->count(), 5);
    EXPECT_GE(third->count(), 5);
    const auto statistics = client.statistics();
    const auto refused = countsOf(statistics, local(refusing.port()));
    ASSERT_TRUE(refused);
    // Once, and once more per pause (0.8 s at the least) the calls took.
    EXPECT_GE(refused->calls, 1u);
    // The shortest pause is 0.8 s, so this is the number of pauses that can have ended in the
    // meantime. Calls that took 0.1 s allow 1 + 0 attempts, and calls that took 1.7 s on a slow
    // machine allow 1 + 2.
    EXPECT_LE(refused->calls, 1u + static_cast<unsigned>(took / 0.8)) << "tried again within its pause";
    EXPECT_EQ(refused->failures, 1u);
    EXPECT_TRUE(refused->setAside);
}

// A silent address (its accept queue full) costs one call one connect
// timeout, then is set aside.
TEST_P(SpreadCallsTest, ASilentAddressCostsOneConnectTimeoutThenIsSetAside)
{
    FullListener silent;
    auto server = startServer();
    const std::vector<Endpoint> endpoints{local(silent.port()), server->endpoint()};
    Client client(net, options());
    const auto start = std::chrono::steady_clock::now();
    // The silent address is first in the list, so the first call starts there, waits out the
    // connect timeout of 300 ms and is then answered by the second. The lower limit of 290 ms
    // leaves a little room for the timers.
    const auto firstCall = call(client, endpoints, 1);
    const auto firstTook = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(firstCall.answered) << firstCall.what << firstCall.code.message();
    EXPECT_GE(firstTook, 290ms);
    EXPECT_LT(firstTook, 5s);
    const auto rest = std::chrono::steady_clock::now();
    for (int vehicle = 2; vehicle <= 4; ++vehicle) {
        ASSERT_TRUE(call(client, endpoints, vehicle).answered);
    }
    // Had each of the three calls waited for the silent address again, they would have taken at
    // least 900 ms together; the limit is 870 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - rest, 290ms * 3) << "the silent address was tried again";
    EXPECT_EQ(server->count(), 4);
    const auto counts = countsOf(client.statistics(), local(silent.port()));
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->calls, 1u);
    EXPECT_TRUE(counts->setAside);
}

// Every address refused: the call fails as it would without spreading,
// within its budget, and the next call tries them all again.
TEST_P(SpreadCallsTest, EveryAddressRefusedFailsAsWithoutSpreadingAndIsTriedAnyway)
{
    RefusingPort one;
    RefusingPort two;
    const std::vector<Endpoint> endpoints{local(one.port()), local(two.port())};
    Client client(net, options());
    // The first call sets both addresses aside, and the next two come at once, within the pauses.
    // They still try both, which makes 3 calls and 3 failures for each address in the statistics
    // below.
    for (int vehicle = 1; vehicle <= 3; ++vehicle) {
        const auto start = std::chrono::steady_clock::now();
        const auto ending = call(client, endpoints, vehicle, pt::seconds(5));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_FALSE(ending.answered);
        EXPECT_EQ(ending.code, boost::asio::error::connection_refused);
        // The handler of an asyncCall gets a code and no text, so what() is checked on the
        // blocking paths alone.
        if (GetParam().path != Path::async) {
            EXPECT_NE(ending.what.find("connect to 127.0.0.1:"), std::string::npos) << ending.what;
        }
    }
    const auto statistics = client.statistics();
    ASSERT_EQ(statistics.addresses.size(), 2u);
    for (const auto& entry : statistics.addresses) {
        EXPECT_EQ(entry.calls, 3u);
        EXPECT_EQ(entry.failures, 3u);
        EXPECT_TRUE(entry.setAside);
    }
}

// The cases whose peers speak plaintext by hand.
class PlainSpreadCallsTest : public SpreadCallsTest
{};

/// A RefusingPort until it is told to listen; from then on it answers every
/// request as CountingServer does.
class LateListener
{
public:
    LateListener() = default;
    // The flag is set before the join, or the thread would never leave its loop. If listen() was
    // never called there is no thread, and joining it would throw.
    ~LateListener()
    {
        stopping = true;
        if (answering.joinable()) {
            answering.join();
        }
    }

    // The port is bound from the start and refuses connections as long as nobody listens on it.
    // Listening on that same socket lets the server come back at the address the client has set
    // aside.
    void listen()
    {
        check(::listen(bound.descriptor(), 16) == 0, "listen");
        answering = std::thread([this] {
            while (!stopping) {
                // The wait ends after 20 ms even when nobody connects, so that the loop gets to
                // look at stopping. A plain accept would block and hold up the destructor.
                pollfd ready{bound.descriptor(), POLLIN, 0};
                if (::poll(&ready, 1, 20) != 1) {
                    continue;
                }
                Fd connection(::accept(bound.descriptor(), nullptr, nullptr));
                const auto request = receiveUpTo(connection.get(), Message::WIRE_SIZE);
                // A connection that closes before it has sent a full request gets no response and
                // is not counted.
                if (request.size() == Message::WIRE_SIZE) {
                    const auto response = Message::acceptResponse(1, 2).data();
                    sendAll(connection.get(), std::vector<unsigned char>(response.begin(), response.end()));
                    ++answered;
                }
            }
        });
    }

    uint16_t port() const { return bound.port(); }
    int count() const { return answered.load(); }

private:
    RefusingPort bound;
    std::atomic<bool> stopping{false};
    std::atomic<int> answered{0};
    std::thread answering;
};

// A server that refused is set aside; once it listens and its pause is
// over, the next call probes it and it gets its turn again.
TEST_P(PlainSpreadCallsTest, AServerBackAfterItsPauseGetsCallsAgain)
{
    auto server = startServer();
    LateListener late;
    const std::vector<Endpoint> endpoints{local(late.port()), server->endpoint()};
    Client client(net, options());
    // The late server is first in the list, so this call meets the refusal there, sets the address
    // aside and is answered by the other server.
    ASSERT_TRUE(call(client, endpoints, 1).answered);
    const auto until = std::chrono::steady_clock::now();
    ASSERT_TRUE(countsOf(client.statistics(), local(late.port()))->setAside);
    late.listen();
    for (int vehicle = 2; vehicle <= 4; ++vehicle) {
        ASSERT_TRUE(call(client, endpoints, vehicle).answered);
    }
    // The claim holds within the shortest possible pause. On a machine so slow that the three
    // calls took longer, a probe would be allowed, and the check is left out.
    if (std::chrono::steady_clock::now() - until < 800ms) {
        EXPECT_EQ(late.count(), 0) << "called within its pause";
    }
    // Longer than the longest first pause of 1.2 s, so the next call finds the address due for its
    // probe.
    std::this_thread::sleep_for(1300ms);
    for (int vehicle = 5; vehicle <= 10; ++vehicle) {
        ASSERT_TRUE(call(client, endpoints, vehicle).answered);
    }
    // Six calls over two addresses are three each. The probe is one of the three, and its success
    // puts the address back in turn for the rest.
    EXPECT_EQ(late.count(), 3);
    const auto counts = countsOf(client.statistics(), local(late.port()));
    EXPECT_FALSE(counts->setAside);
    EXPECT_EQ(counts->failures, 1u);
}

// A connection that fails after the request went out, before any byte of
// the response, fails the call (the server may have run it) and sets the
// address aside; a response cut short after its first byte, or a server too
// slow to answer, fails the call and sets nothing aside.
struct PeerCase
{
    const char* name;
    int bytesBeforeClose; // of a response, then a reset; -1: no answer at all
    bool setAside;
};

TEST_P(PlainSpreadCallsTest, AFailureAfterTheRequestFailsTheCallAndSetsAsideOnlyBeforeAResponse)
{
    const PeerCase cases[] = {
        {"reset before the response", 0, true},
        {"response cut short", 3, false},
        {"no answer within the budget", -1, false},
    };
    for (const auto& peerCase : cases) {
        SCOPED_TRACE(peerCase.name);
        RawListener listener;
        auto server = startServer();
        std::thread peer([&] {
            Fd connection = listener.accept();
            // Without a connection the thread ends here, so the join below does not wait for ever.
            if (!connection.valid()) {
                return;
            }
            // The request is read in full first, so that what follows is a failure after the
            // request went out and not one while it was being sent.
            receiveUpTo(connection.get(), Message::WIRE_SIZE);
            if (peerCase.bytesBeforeClose < 0) {
                // Keeps the connection open without answering until the client gives up at its
                // budget of 800 ms; the 10 s only limit the wait.
                peerClosed(connection.get(), 10s);
                return;
            }
            sendAll(connection.get(),
                    std::vector<unsigned char>(static_cast<std::size_t>(peerCase.bytesBeforeClose), 1));
            // A reset can make the receiver discard bytes it has not read yet. The delay lets the
            // client take the 3 bytes first; otherwise the case could look like a reset before the
            // response.
            std::this_thread::sleep_for(20ms);
            resetConnection(connection);
        });
        const std::vector<Endpoint> endpoints{local(listener.port()), server->endpoint()};
        Client client(net, options());
        const auto ending = call(client, endpoints, 1, pt::milliseconds(800));
        // Joined before the checks and before the round ends, because the thread uses the listener
        // and the case by reference, and a std::thread destroyed while joinable ends the program.
        peer.join();
        EXPECT_FALSE(ending.answered);
        // The second server is up and would have answered. Its count of 0 shows that a request
        // which may have been run is not repeated at another address.
        EXPECT_EQ(server->count(), 0) << "sent again elsewhere";
        const auto counts = countsOf(client.statistics(), local(listener.port()));
        ASSERT_TRUE(counts);
        EXPECT_EQ(counts->setAside, peerCase.setAside);
        // A failure is counted in all three cases, also in the two that leave the address in its
        // turn.
        EXPECT_EQ(counts->failures, 1u);
    }
}

// The order matters: the plaintext cases come first, because PlainSpreadCallsTest takes just the
// first three entries. A new plaintext case belongs before the TLS ones, and the 3 there has to
// change with it.
const PathCase PATH_CASES[] = {
    {"Blocking", Path::blocking, false},
    {"BlockingOnLoop", Path::blockingOnLoop, false},
    {"Async", Path::async, false},
    {"BlockingTls", Path::blocking, true},
    {"BlockingOnLoopTls", Path::blockingOnLoop, true},
    {"AsyncTls", Path::async, true},
};

INSTANTIATE_TEST_SUITE_P(Paths, SpreadCallsTest, testing::ValuesIn(PATH_CASES), [](const auto& info) {
    return std::string(info.param.name);
});

INSTANTIATE_TEST_SUITE_P(Paths,
                         PlainSpreadCallsTest,
                         testing::ValuesIn(PATH_CASES, PATH_CASES + 3),
                         [](const auto& info) {
                             return std::string(info.param.name);
                         });

#if BOOST_VERSION >= 107700
// A spread asyncCall cancelled while it connects to a silent address ends
// there, with operation_aborted: it goes on to no other address.
TEST(SpreadCancellationTest, ACancelledCallGoesOnToNoOtherAddress)
{
    for (const auto type :
         {boost::asio::cancellation_type::terminal, boost::asio::cancellation_type::partial}) {
        SCOPED_TRACE(type == boost::asio::cancellation_type::terminal ? "terminal" : "partial");
        FullListener silent;
        CountingServer server(false);
        networking::Networking net;
        Client::Options options;
        options.spreadCalls = true;
        // Much longer than the 10 s the test allows, as is the budget of 30 s. A call that ends in
        // time can then have ended by the cancellation and not by one of its own timeouts.
        options.connectTimeout = pt::seconds(20);
        Client client(net, options);
        const std::vector<Endpoint> endpoints{local(silent.port()), server.endpoint()};
        const auto list = Client::Resolver::results_type::create(endpoints.begin(), endpoints.end(), "", "");
        boost::asio::cancellation_signal signal;
        std::promise<error_code> ended;
        const auto start = std::chrono::steady_clock::now();
        client.asyncCall(
            list.begin(),
            Message::followerRequest(3),
            pt::seconds(30),
            boost::asio::bind_cancellation_slot(signal.slot(), [&](const error_code& error, const Message&) {
                ended.set_value(error);
            }));
        // Gives the call time to start connecting to the silent address, which is first in the
        // list.
        std::this_thread::sleep_for(100ms);
        std::promise<void> emitted;
        // A cancellation signal may not be emitted while another thread works on the same
        // operation, so it is emitted on the loop that runs the call. The test waits for it, since
        // the handler refers to objects on this stack.
        boost::asio::post(net.getIoService(), [&] {
            signal.emit(type);
            emitted.set_value();
        });
        emitted.get_future().wait();
        auto outcome = ended.get_future();
        ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(outcome.get(), boost::asio::error::operation_aborted);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        EXPECT_EQ(server.count(), 0) << "went on to the next address";
    }
}
#endif

// The options are checked when the client is made.
TEST(SpreadOptionsTest, IntervalsThatAreNotPositiveAreRefused)
{
    networking::Networking net;
    const struct
    {
        const char* expected;
        std::function<void(Client::Options&)> set;
    } cases[] = {
        {"Client() given resolveInterval <= 0",
         [](Client::Options& o) {
             o.resolveInterval = pt::seconds(0);
         }},
        {"Client() given resolveInterval <= 0",
         [](Client::Options& o) {
             // A special value that is no length of time at all. It must be refused with the same
             // message as zero.
             o.resolveInterval = pt::not_a_date_time;
         }},
        {"Client() given connectTimeout <= 0",
         [](Client::Options& o) {
             o.connectTimeout = pt::milliseconds(-1);
         }},
    };
    for (const auto& refused : cases) {
        Client::Options options;
        options.spreadCalls = true;
        refused.set(options);
        try {
            Client client(net, options);
            // Reached when the constructor accepted the options. The failure is recorded without
            // ending the test, so the remaining cases still run.
            ADD_FAILURE() << "accepted: " << refused.expected;
        } catch (const std::invalid_argument& error) {
            // The whole text is compared, so each case also shows that the message names the
            // option that was wrong. An exception of another type is not caught here and fails the
            // test.
            EXPECT_STREQ(error.what(), refused.expected);
        }
    }
}

} // namespace
