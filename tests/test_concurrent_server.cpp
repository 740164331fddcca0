// Servers whose exchanges overlap: what the options accept, how many
// exchanges run at once and what waits, and how stop(), a move and the end of
// the Networking meet exchanges in progress.

#include <networking/ServiceServer.hpp>

#include "PlatoonCreateNetworkMessage.hpp"
#include "PlatoonCreateNetworkService.hpp"
#include "TestSupport.hpp"

#include <networking/Networking.hpp>
#include <networking/ServiceClient.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using protocol::PlatoonCreateNetworkMessage;
using Server = networking::service::Server<protocol::PlatoonCreateNetworkService>;
using Client = networking::service::Client<protocol::PlatoonCreateNetworkService>;
using Options = Server::Options;
using boost::system::error_code;
using networking::Networking;
namespace asioError = boost::asio::error;
namespace pt = boost::posix_time;
using Bytes = std::vector<unsigned char>;

// The reply encodes the request and a tag of the callback that made it, so a
// peer can tell its own answer, and which advertisement gave it, apart.
PlatoonCreateNetworkMessage replyTo(protocol::VehicleId vehicleId, uint32_t tag = 1000)
{
    // Vehicle 7 gets platoon 1007 under the default tag and 5007 under tag 5000.
    return PlatoonCreateNetworkMessage::acceptResponse(vehicleId, vehicleId + tag);
}

// The request as it goes over the wire, for peers that write to a raw socket instead of using the
// client.
Bytes requestBytes(protocol::VehicleId vehicleId)
{
    return PlatoonCreateNetworkMessage::followerRequest(vehicleId).data();
}

// `count` must not exceed the length of the request, because the iterator arithmetic is unchecked.
Bytes firstBytes(protocol::VehicleId vehicleId, std::size_t count)
{
    const auto bytes = requestBytes(vehicleId);
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
}

// Completes firstBytes() when given the same split point: of a 9-byte request split at 5, that one
// yields bytes 0 to 4 and this one bytes 5 to 8.
Bytes lastBytes(protocol::VehicleId vehicleId, std::size_t from)
{
    const auto bytes = requestBytes(vehicleId);
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end());
}

// The response timeout keeps its default. Tests that need idle peers to give up sooner, or not at
// all, pass their own request timeout.
Options concurrentOptions(std::size_t exchanges, pt::time_duration requestTimeout = pt::seconds(3))
{
    Options options;
    options.maxConcurrentExchanges = exchanges;
    options.requestTimeout = requestTimeout;
    return options;
}

// What reached a server's callbacks, in the order it came.
class Record
{
public:
    // `failed` tells which of the other two fields counts; the unused one holds 0 or an empty
    // code.
    struct Event
    {
        bool failed;
        protocol::VehicleId vehicleId; // of a served request
        error_code code;               // of a failure
    };

    // Runs on the loop thread from the request callback while the test thread may be reading,
    // hence the lock.
    void served(protocol::VehicleId vehicleId)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back({false, vehicleId, {}});
    }

    void failed(const error_code& code)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back({true, 0, code});
    }

    // Returns a copy, so that a test can walk through the events without the lock while callbacks
    // append more.
    std::vector<Event> snapshot() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }

    // Takes no lock of its own: snapshot() does, and a std::mutex locked twice by one thread would
    // deadlock.
    std::vector<error_code> failures() const
    {
        std::vector<error_code> codes;
        for (const auto& event : snapshot()) {
            if (event.failed) {
                codes.push_back(event.code);
            }
        }
        return codes;
    }

    std::size_t timesServed(protocol::VehicleId vehicleId) const
    {
        std::size_t count = 0;
        for (const auto& event : snapshot()) {
            // The conditional applies to the whole && expression. Testing `failed` keeps failures,
            // which carry vehicle 0, from counting as served requests.
            count += !event.failed && event.vehicleId == vehicleId ? 1 : 0;
        }
        return count;
    }

    // Waits until `count` failures have come, then a moment for any surplus.
    bool settledAt(std::size_t count) const
    {
        // Ends as soon as the count is reached, so the 20 s are spent only when failures are
        // missing. With a count of 0 it succeeds at once and the pause below does the checking.
        const bool reached = eventually(
            [&] {
                return failures().size() >= count;
            },
            20s);
        std::this_thread::sleep_for(200ms);
        // Counts again after the pause and wants equality: with `count` 1, a second failure
        // arriving within the 200 ms turns the result false.
        return reached && failures().size() == count;
    }

private:
    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex;
    std::vector<Event> events;
};

// The callbacks keep a reference to `record`, so it has to outlive them; the tests declare it
// before the Networking. Calling this again on the same server moves it to a new port with new
// callbacks.
void advertise(Server& server, Record& record, uint32_t tag = 1000)
{
    server.advertiseService(
        Server::Endpoint(boost::asio::ip::address_v4::loopback(), 0),
        [&record, tag](const Server::Endpoint&, const PlatoonCreateNetworkMessage& request) {
            // Recorded before the reply is returned, so a peer that has its answer can rely on its
            // request being in the record.
            record.served(request.getVehicleId());
            return replyTo(request.getVehicleId(), tag);
        },
        [&record](const boost::system::system_error& error) {
            record.failed(error.code());
        });
}

// Checks the close as well as the bytes, because a connection carries one exchange. The 15 s also
// cover a peer that first waits for another exchange to time out.
bool answered(int fd, protocol::VehicleId vehicleId, uint32_t tag = 1000)
{
    return receiveUpTo(fd, 9, 15s) == replyTo(vehicleId, tag).data() && peerClosed(fd, 5s);
}

// One complete exchange on a fresh connection, used both as a check and as a probe that the server
// still accepts.
bool servedProperly(uint16_t port, protocol::VehicleId vehicleId, uint32_t tag = 1000)
{
    auto socket = rawConnect(port);
    sendAll(socket.get(), requestBytes(vehicleId));
    return answered(socket.get(), vehicleId, tag);
}

// Peers that have sent the first 5 bytes of a request and hold the rest.
// Once the probe behind them is answered, the server has accepted them all:
// the listen backlog hands out connections in the order they came.
std::vector<Fd> startedExchanges(uint16_t port, std::size_t count, protocol::VehicleId firstVehicle)
{
    // The server needs room for `count` exchanges plus the probe; otherwise the probe is answered
    // only after one of the held exchanges has ended.
    std::vector<Fd> peers;
    for (std::size_t i = 0; i < count; ++i) {
        peers.push_back(rawConnect(port));
        // Peers get consecutive vehicle ids, so peer i is later completed with the id firstVehicle
        // + i.
        sendAll(peers.back().get(), firstBytes(firstVehicle + static_cast<protocol::VehicleId>(i), 5));
    }
    // The probe is vehicle 1, an id the callers keep out of the range they start. An ASSERT cannot
    // be used here because the function returns a value.
    EXPECT_TRUE(servedProperly(port, 1));
    return peers;
}

TEST(ServerOptions, CreateAcceptsOnlyPositiveLimitsAndFiniteTimeouts)
{
    Networking net;
    const Options defaults;
    EXPECT_EQ(defaults.maxConcurrentExchanges, 1u);
    EXPECT_EQ(defaults.requestTimeout, pt::seconds(Server::REQUEST_TIMEOUT_SECONDS));
    EXPECT_EQ(defaults.responseTimeout, pt::seconds(Server::RESPONSE_TIMEOUT_SECONDS));
    // Created without options, which must amount to the same as passing a default-constructed
    // Options.
    const auto plain = Server::create(net)->options();
    EXPECT_EQ(plain.maxConcurrentExchanges, defaults.maxConcurrentExchanges);
    EXPECT_EQ(plain.requestTimeout, defaults.requestTimeout);
    EXPECT_EQ(plain.responseTimeout, defaults.responseTimeout);

    struct Case
    {
        std::string name;
        std::function<void(Options&)> change;
        bool valid;
    };
    std::vector<Case> cases = {
        {"the defaults", [](Options&) {}, true},
        {"64 exchanges, 1 us timeouts",
         [](Options& options) {
             options.maxConcurrentExchanges = 64;
             // The smallest step of the default time_duration resolution: a positive timeout is
             // accepted however short it is.
             options.requestTimeout = pt::microseconds(1);
             options.responseTimeout = pt::microseconds(1);
         },
         true},
        {"one exchange, a day each",
         [](Options& options) {
             options.requestTimeout = pt::hours(24);
             options.responseTimeout = pt::hours(24);
         },
         true},
        {"no exchange",
         [](Options& options) {
             options.maxConcurrentExchanges = 0;
         },
         false},
    };
    // The special values need cases of their own: positive infinity is greater than zero, so a
    // check for positive timeouts alone would accept it.
    const std::vector<std::pair<std::string, pt::time_duration>> badTimeouts = {
        {"zero", pt::seconds(0)},
        {"negative", pt::milliseconds(-1)},
        {"+infinity", pt::time_duration(pt::pos_infin)},
        {"-infinity", pt::time_duration(pt::neg_infin)},
        {"not-a-date-time", pt::time_duration(pt::not_a_date_time)},
    };
    for (const auto& bad : badTimeouts) {
        // Copied into the lambdas below, which run in a later loop when `bad` no longer exists.
        const auto timeout = bad.second;
        cases.push_back({"request timeout " + bad.first,
                         [timeout](Options& options) {
                             options.requestTimeout = timeout;
                         },
                         false});
        cases.push_back({"response timeout " + bad.first + " with 8 exchanges",
                         [timeout](Options& options) {
                             // A limit other than 1 shows that the timeout is checked for
                             // overlapping exchanges as well.
                             options.maxConcurrentExchanges = 8;
                             options.responseTimeout = timeout;
                         },
                         false});
    }

    for (const auto& current : cases) {
        SCOPED_TRACE(current.name);
        // Fresh defaults for each case, so that a rejection can only come from the field the case
        // changed.
        Options options;
        current.change(options);
        if (!current.valid) {
            EXPECT_THROW(Server::create(net, options), std::invalid_argument);
            continue;
        }
        const auto server = Server::create(net, options);
        EXPECT_EQ(server->options().maxConcurrentExchanges, options.maxConcurrentExchanges);
        EXPECT_EQ(server->options().requestTimeout, options.requestTimeout);
        EXPECT_EQ(server->options().responseTimeout, options.responseTimeout);
    }
}

// Default timeouts: an idle peer holds its exchange for 3 s.
TEST(ConcurrentServer, IdlePeersBelowTheLimitDelayNobody)
{
    constexpr std::size_t EXCHANGES = 4;
    Record record;
    Networking net;
    auto server = Server::create(net, concurrentOptions(EXCHANGES));
    advertise(*server, record);
    const auto port = server->localEndpoint().port();

    std::vector<Fd> idle;
    // Stops one short of the limit: with 4 exchanges, 3 idle peers leave exactly one place for the
    // proper request.
    for (std::size_t i = 0; i + 1 < EXCHANGES; ++i) {
        idle.push_back(rawConnect(port));
    }
    EXPECT_TRUE(servedProperly(port, 7));
    // Answered while every idle exchange still waits for its request.
    EXPECT_TRUE(record.failures().empty());
    for (const auto& peer : idle) {
        // A wait of 0 ms just looks at the present state; the idle connections must still be open
        // after the proper peer was served.
        EXPECT_FALSE(peerClosed(peer.get(), 0ms));
    }

    for (const auto& peer : idle) {
        // The idle peers send nothing, so it is the request timeout that closes them, well within
        // 10 s.
        EXPECT_TRUE(peerClosed(peer.get(), 10s));
    }
    // Each idle peer yields one failure, and no accept or served exchange adds another.
    EXPECT_TRUE(record.settledAt(idle.size()));
    for (const auto& code : record.failures()) {
        EXPECT_EQ(code, asioError::operation_aborted) << code.message();
    }
    server.reset();
}

TEST(ConcurrentServer, AFullServerServesTheNextWhenAnExchangeTimesOut)
{
    constexpr std::size_t EXCHANGES = 3;
    Record record;
    Networking net;
    auto server = Server::create(net, concurrentOptions(EXCHANGES, pt::seconds(1)));
    advertise(*server, record);
    const auto port = server->localEndpoint().port();

    const auto start = Clock::now();
    std::vector<Fd> idle;
    for (std::size_t i = 0; i < EXCHANGES; ++i) {
        // All 3 places are taken by peers that stay silent, so the next connection finds none
        // free.
        idle.push_back(rawConnect(port));
    }
    // Waits in the backlog until an idle exchange gives up.
    EXPECT_TRUE(servedProperly(port, 7));
    // The clock started before the first idle peer connected, so an answer before about 1 s would
    // mean the limit had been exceeded.
    EXPECT_GE(secondsSince(start), 0.9);

    const auto events = record.snapshot();
    ASSERT_FALSE(events.empty());
    // The record keeps the order of arrival: the timeout that made room has to stand before the
    // request it let in.
    EXPECT_TRUE(events.front().failed);
    EXPECT_EQ(events.front().code, asioError::operation_aborted);
    EXPECT_EQ(record.timesServed(7), 1u);
    // The other idle peers time out too, and the waiting peer adds no failure, which makes 3 in
    // all.
    EXPECT_TRUE(record.settledAt(EXCHANGES));
    server.reset();
}

// The two PROPER kinds are answered. On the server's side both kinds of short close end as eof,
// the reset as connection_reset and the idle peer as operation_aborted.
enum class Kind
{
    PROPER,
    PROPER_IN_TWO_PARTS,
    SHORT_THEN_CLOSE,
    SHORT_THEN_HALF_CLOSE,
    RESET_BEFORE_SENDING,
    SHORT_THEN_IDLE,
};

// Plays one peer; returns a complaint, empty if none.
std::string play(Kind kind, uint16_t port, protocol::VehicleId vehicleId)
{
    // May throw when the connection fails; the calling thread turns that into a complaint.
    auto socket = rawConnect(port);
    const int fd = socket.get();
    // An empty read can mean a closed connection or 15 s of silence; peerClosed() tells the two
    // apart, so a connection left open is reported.
    const auto closedUnanswered = [fd] {
        return receiveUpTo(fd, 1, 15s).empty() && peerClosed(fd, 1s) ? "" : "answered, or left open";
    };
    switch (kind) {
    case Kind::PROPER:
        sendAll(fd, requestBytes(vehicleId));
        return answered(fd, vehicleId) ? "" : "no proper answer";
    case Kind::PROPER_IN_TWO_PARTS:
        sendAll(fd, firstBytes(vehicleId, 4));
        // Gives the first 4 bytes time to arrive alone, so that the server has to go on reading
        // for the other 5.
        std::this_thread::sleep_for(50ms);
        sendAll(fd, lastBytes(vehicleId, 4));
        return answered(fd, vehicleId) ? "" : "no proper answer";
    case Kind::SHORT_THEN_CLOSE:
        // Returning destroys the socket, which closes the connection after 5 bytes.
        sendAll(fd, firstBytes(vehicleId, 5));
        return "";
    case Kind::SHORT_THEN_HALF_CLOSE:
        sendAll(fd, firstBytes(vehicleId, 5));
        ::shutdown(fd, SHUT_WR);
        // Only the sending direction is shut down, so this peer can still see whether the server
        // answers the incomplete request.
        return closedUnanswered();
    case Kind::RESET_BEFORE_SENDING:
        // Nothing is sent first, so the server's read meets the reset without having received a
        // byte.
        resetConnection(socket);
        return "";
    case Kind::SHORT_THEN_IDLE:
        // Keeps the connection open and silent, which leaves the request timeout as the only way
        // for this exchange to end.
        sendAll(fd, firstBytes(vehicleId, 3));
        return closedUnanswered();
    }
    // Reached only for a value outside the enumerators.
    return "unknown kind";
}

TEST(ConcurrentServer, FloodOfMixedPeersEachGetsItsOwnOutcome)
{
    constexpr std::size_t PEERS = 300;
    // In tens: half proper, one each of the five other kinds.
    const std::vector<Kind> pattern = {Kind::PROPER,
                                       Kind::SHORT_THEN_CLOSE,
                                       Kind::PROPER,
                                       Kind::RESET_BEFORE_SENDING,
                                       Kind::PROPER_IN_TWO_PARTS,
                                       Kind::SHORT_THEN_HALF_CLOSE,
                                       Kind::PROPER,
                                       Kind::SHORT_THEN_IDLE,
                                       Kind::PROPER,
                                       Kind::PROPER};
    Record record;
    Networking net;
    // The 300 peers far exceed the 64 places, so many wait. The pattern has 30 idle peers, too few
    // to fill the places even if all of them are in at once.
    auto server = Server::create(net, concurrentOptions(64, pt::seconds(1)));
    advertise(*server, record);
    const auto port = server->localEndpoint().port();

    // Holds the threads back until all of them exist, so that the connections come as one burst.
    std::atomic<bool> go{false};
    // Sized in advance: each thread writes only its own element, which needs no lock, and the test
    // reads them after the joins.
    std::vector<std::string> complaints(PEERS);
    std::vector<std::thread> peers;
    std::map<Kind, std::size_t> kinds;
    for (std::size_t i = 0; i < PEERS; ++i) {
        const auto kind = pattern[i % pattern.size()];
        ++kinds[kind];
        // `i` and `kind` are copied because they change or end with the iteration; what is
        // captured by reference lasts until the threads are joined.
        peers.emplace_back([&, i, kind] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            // An exception that left the thread function would terminate the whole test program.
            try {
                // The ids 2000 to 2299 are unique, so a served request can be traced to its peer.
                complaints[i] = play(kind, port, static_cast<protocol::VehicleId>(2000 + i));
            } catch (const std::exception& error) {
                complaints[i] = std::string("exception: ") + error.what();
            }
        });
    }
    go = true;
    for (auto& peer : peers) {
        peer.join();
    }

    // Of 300 peers, 150 are proper and 30 proper in two parts, which leaves 120 failures.
    const std::size_t bad = PEERS - kinds[Kind::PROPER] - kinds[Kind::PROPER_IN_TWO_PARTS];
    // Joining the peers is not enough: those that close or reset return without waiting for the
    // server, whose reports may still be on their way.
    EXPECT_TRUE(record.settledAt(bad));
    for (std::size_t i = 0; i < PEERS; ++i) {
        const auto kind = pattern[i % pattern.size()];
        const bool proper = kind == Kind::PROPER || kind == Kind::PROPER_IN_TWO_PARTS;
        EXPECT_EQ(complaints[i], "") << "peer " << i;
        // Checks both directions: a proper request is served exactly once, and an incomplete one
        // never reaches the callback.
        EXPECT_EQ(record.timesServed(static_cast<protocol::VehicleId>(2000 + i)), proper ? 1u : 0u)
            << "peer " << i;
    }
    const auto failures = record.failures();
    const auto countOf = [&failures](const error_code& code) {
        return static_cast<std::size_t>(std::count(failures.begin(), failures.end(), code));
    };
    // Two kinds of peers end as eof, 60 in all; the resets and the timeouts make 30 each.
    EXPECT_EQ(countOf(asioError::eof), kinds[Kind::SHORT_THEN_CLOSE] + kinds[Kind::SHORT_THEN_HALF_CLOSE]);
    EXPECT_EQ(countOf(asioError::connection_reset), kinds[Kind::RESET_BEFORE_SENDING]);
    EXPECT_EQ(countOf(asioError::operation_aborted), kinds[Kind::SHORT_THEN_IDLE]);
    // The failed exchanges must have given their places back, or this last peer would not be
    // served.
    EXPECT_TRUE(servedProperly(port, 7));
    server.reset();
}

TEST(ConcurrentServer, StopLetsExchangesInProgressComplete)
{
    Record record;
    Networking net;
    auto server = Server::create(net, concurrentOptions(16));
    advertise(*server, record);
    const auto port = server->localEndpoint().port();

    // Ten held exchanges and the probe fit into the 16 places, so none of them is still waiting in
    // the backlog when stop() is called.
    auto peers = startedExchanges(port, 10, 100);
    server->stop();
    // Listening has ended by the time stop() returns, so a new connection is refused, while the
    // accepted ones go on below.
    EXPECT_THROW(rawConnect(port), std::runtime_error);
    for (std::size_t i = 0; i < peers.size(); ++i) {
        const auto vehicleId = static_cast<protocol::VehicleId>(100 + i);
        // Split at 5, as in startedExchanges(), so that the two parts make one whole request.
        sendAll(peers[i].get(), lastBytes(vehicleId, 5));
        EXPECT_TRUE(answered(peers[i].get(), vehicleId)) << "peer " << i;
    }
    // Neither stop() itself nor the end of the accepting may be reported as a failure.
    EXPECT_TRUE(record.settledAt(0));
    server.reset();
}

TEST(ConcurrentServer, MovedServerFinishesTheOldExchangesWithTheOldCallbacks)
{
    Record before;
    Record after;
    Networking net;
    auto server = Server::create(net, concurrentOptions(16));
    advertise(*server, before, 1000);
    const auto oldPort = server->localEndpoint().port();

    auto peers = startedExchanges(oldPort, 10, 100);
    // Advertises on the same server object while ten exchanges of the first advertisement still
    // wait for the rest of their requests.
    advertise(*server, after, 5000);
    const auto newPort = server->localEndpoint().port();
    EXPECT_THROW(rawConnect(oldPort), std::runtime_error);
    // Under tag 5000 vehicle 2 gets platoon 5002; the old callback would have answered 1002.
    EXPECT_TRUE(servedProperly(newPort, 2, 5000));

    // The first old peer resets: its own callbacks hear of it.
    resetConnection(peers[0]);
    // Starts at 1 because peer 0 was reset above and gets no answer.
    for (std::size_t i = 1; i < peers.size(); ++i) {
        const auto vehicleId = static_cast<protocol::VehicleId>(100 + i);
        sendAll(peers[i].get(), lastBytes(vehicleId, 5));
        EXPECT_TRUE(answered(peers[i].get(), vehicleId, 1000)) << "peer " << i;
    }
    // The reset is the single failure, and it belongs to the old record; the new one must stay
    // without any.
    EXPECT_TRUE(before.settledAt(1));
    EXPECT_EQ(before.failures().front(), asioError::connection_reset);
    EXPECT_TRUE(after.settledAt(0));
    EXPECT_EQ(after.timesServed(2), 1u);
    EXPECT_TRUE(servedProperly(newPort, 3, 5000));
    server.reset();
}

// An advertiseService() that cannot listen leaves the server listening
// nowhere; an exchange that ends then makes room for no accept and no report.
TEST(ConcurrentServer, ExchangeEndingWhileListeningNowhereReportsNothing)
{
    Record record;
    Networking net;
    auto server = Server::create(net, concurrentOptions(8));
    advertise(*server, record);
    // One exchange is in progress when the move below fails.
    auto peers = startedExchanges(server->localEndpoint().port(), 1, 100);
    // Occupies a port for the rest of the test, so that listening on it fails.
    const RawListener taken;
    EXPECT_THROW(server->advertiseService(
                     Server::Endpoint(boost::asio::ip::address_v4::loopback(), taken.port()),
                     [](const Server::Endpoint&, const PlatoonCreateNetworkMessage& request) {
                         return replyTo(request.getVehicleId());
                     },
                     [&record](const boost::system::system_error& error) {
                         // Writes to the same record as the first advertisement, so the check for
                         // no failures covers the callbacks of both.
                         record.failed(error.code());
                     }),
                 boost::system::system_error);

    // The exchange begun before the failed move still finishes with its own callback.
    sendAll(peers[0].get(), lastBytes(100, 5));
    EXPECT_TRUE(answered(peers[0].get(), 100));
    EXPECT_TRUE(record.settledAt(0));
    // The failed attempt does not use the server up: the same object can advertise again and
    // serve.
    advertise(*server, record);
    EXPECT_TRUE(servedProperly(server->localEndpoint().port(), 2));
    server.reset();
}

// Overlapping exchanges are handlers of the loop: a torn-down loop destroys
// them unrun, so they report nothing, and they hold the server no longer.
TEST(ConcurrentServer, NetworkingDestroyedWithExchangesInProgressReportsNothingAndLeavesNothing)
{
    Record record;
    // Held by pointer so that it can be destroyed in the middle of the test, while `record` and
    // the peers live on.
    auto net = std::make_unique<Networking>();
    // With 60 s no exchange times out during the test, so a recorded failure could only come from
    // the teardown.
    auto server = Server::create(*net, concurrentOptions(16, pt::seconds(60)));
    advertise(*server, record);
    const auto port = server->localEndpoint().port();
    auto peers = startedExchanges(port, 10, 100);
    // Watches the server without keeping it alive. Once the test's own pointer is reset, it is the
    // exchanges in progress that still hold the server.
    std::weak_ptr<Server> alive = server;
    server.reset();
    EXPECT_FALSE(alive.expired());

    const auto start = Clock::now();
    net.reset();
    // Far below the 60 s request timeout: the teardown must not wait for the exchanges to run out.
    EXPECT_LT(secondsSince(start), 10.0);
    EXPECT_TRUE(alive.expired());
    EXPECT_TRUE(record.failures().empty());
    // Destroying the exchanges also closes their sockets, which the peers see as the end of the
    // connection.
    for (const auto& peer : peers) {
        EXPECT_TRUE(peerClosed(peer.get(), 5s));
    }
}

// A request callback that makes a blocking call on its own loop lets other
// handlers run inside it; the next exchange's callback still waits for it.
TEST(ConcurrentServer, RequestCallbacksNeverOverlapEvenWhenOneTurnsTheLoop)
{
    constexpr protocol::VehicleId CALLS_OUT = 1;
    constexpr protocol::VehicleId PLAIN = 2;
    RawListener upstream;
    std::atomic<bool> upstreamCalled{false};
    // Plays the service that the first callback calls. It needs its own thread because the test
    // thread is busy with the two peers.
    std::thread upstreamPeer([&] {
        Fd connection = upstream.accept();
        receiveUpTo(connection.get(), 9, 5s);
        upstreamCalled = true;
        // Keeps the first callback inside its blocking call for 500 ms, the time in which the
        // second request arrives and could wrongly start its callback.
        std::this_thread::sleep_for(500ms);
        sendAll(connection.get(), replyTo(CALLS_OUT, 0).data());
        // Waits for the caller to close first, so the connection stays open until the response has
        // been taken.
        peerClosed(connection.get(), 5s);
    });

    Networking net;
    std::mutex mutex;
    int inside = 0;
    int mostInside = 0;
    std::vector<protocol::VehicleId> order;
    auto server = Server::create(net, concurrentOptions(8));
    server->advertiseService(Server::Endpoint(boost::asio::ip::address_v4::loopback(), 0),
                             [&](const Server::Endpoint&, const PlatoonCreateNetworkMessage& request) {
                                 {
                                     // Released before the call below. All callbacks run on the
                                     // loop thread, so an overlapping one would otherwise block on
                                     // a mutex its own thread holds instead of being counted.
                                     std::lock_guard<std::mutex> lock(mutex);
                                     mostInside = std::max(mostInside, ++inside);
                                     order.push_back(request.getVehicleId());
                                 }
                                 if (request.getVehicleId() == CALLS_OUT) {
                                     // Uses the server's own Networking, so the call is made on
                                     // the loop thread and runs other handlers while it waits.
                                     Client(net).call("127.0.0.1", upstream.port(), request, pt::seconds(5));
                                 }
                                 std::lock_guard<std::mutex> lock(mutex);
                                 --inside;
                                 order.push_back(request.getVehicleId());
                                 return replyTo(request.getVehicleId());
                             });
    const auto port = server->localEndpoint().port();

    auto first = rawConnect(port);
    sendAll(first.get(), requestBytes(CALLS_OUT));
    // Only once the upstream has the request is the first callback surely inside its call; the
    // second peer must not connect earlier.
    ASSERT_TRUE(eventually([&] {
        return upstreamCalled.load();
    }));
    auto second = rawConnect(port);
    sendAll(second.get(), requestBytes(PLAIN));
    EXPECT_TRUE(answered(first.get(), CALLS_OUT));
    EXPECT_TRUE(answered(second.get(), PLAIN));
    upstreamPeer.join();

    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(mostInside, 1);
    // Each callback enters its id on the way in and on the way out. An overlap would give 1, 2, 2,
    // 1 instead of 1, 1, 2, 2.
    EXPECT_EQ(order, (std::vector<protocol::VehicleId>{CALLS_OUT, CALLS_OUT, PLAIN, PLAIN}));
    server.reset();
}

// A one-byte request answered with more than the sockets can buffer.
struct BulkMessage
{
    using Buffer = std::vector<unsigned char>;
    // One byte, the length of the request the peer sends; the large response gets its size through
    // the constructor.
    static Buffer emptyBuffer() { return Buffer(1); }
    // Inside the parentheses `bytes` is the parameter, which hides the member, so the argument is
    // moved into the member.
    explicit BulkMessage(Buffer bytes = Buffer(1)) : bytes(std::move(bytes)) {}
    Buffer data() const { return bytes; }
    Buffer bytes;
};

// Uses one message type for both directions, since only the response's size matters to the test.
struct BulkService
{
    using RequestMessage = BulkMessage;
    using ResponseMessage = BulkMessage;
};

using BulkServer = networking::service::Server<BulkService>;

// A peer that never reads its response: the write gives up after the
// response timeout of the options, in both modes.
TEST(ConcurrentServer, UnreadResponseFailsAfterTheResponseTimeoutInBothModes)
{
    // The values 1 and 8 stand for exchanges one after another and overlapping ones; both must
    // obey the response timeout.
    for (const std::size_t exchanges : {std::size_t(1), std::size_t(8)}) {
        SCOPED_TRACE("maxConcurrentExchanges " + std::to_string(exchanges));
        Record record;
        Networking net;
        BulkServer::Options options;
        options.maxConcurrentExchanges = exchanges;
        options.responseTimeout = pt::milliseconds(500);
        auto server = BulkServer::create(net, options);
        server->advertiseService(
            BulkServer::Endpoint(boost::asio::ip::address_v4::loopback(), 0),
            [](const BulkServer::Endpoint&, const BulkMessage&) {
                // 16 << 20 is 16777216 bytes, so the write stays unfinished as long as the peer
                // takes nothing.
                return BulkMessage(BulkMessage::Buffer(16 << 20, 0x5A));
            },
            [&record](const boost::system::system_error& error) {
                record.failed(error.code());
            });

        auto peer = rawConnect(server->localEndpoint().port());
        const auto start = Clock::now();
        // The peer sends its one byte and then neither reads nor closes, which leaves the timeout
        // to end the write.
        sendAll(peer.get(), {1});
        EXPECT_TRUE(record.settledAt(1));
        const auto elapsed = secondsSince(start);
        // settledAt() itself adds 200 ms: an immediate failure would show about 0.2 s and miss the
        // bound, while the 500 ms timeout gives about 0.7 s.
        EXPECT_GE(elapsed, 0.4);
        EXPECT_LT(elapsed, 10.0);
        // Stops the test here when nothing was recorded, because front() of an empty vector is
        // undefined.
        ASSERT_FALSE(record.failures().empty());
        EXPECT_EQ(record.failures().front(), asioError::operation_aborted);
        server.reset();
    }
}

} // namespace
