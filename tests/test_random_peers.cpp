/*
 * Plays 60 randomly planned TCP peers, some well-behaved and some breaking off, against one server
 * from four threads, and checks that each got what its behaviour earns. A seed fixes the plan;
 * each peer is then acted out over a raw socket or a Client, while a shared, mutex-guarded record
 * collects what the server's request and error callbacks saw. That record is also where a peer and
 * a running callback meet: the callback of a held vehicle blocks until its peer has reset the
 * connection and released it. Once the threads are joined, a last good call flushes out pending
 * exchanges, and the counts of served requests and error codes are compared with what the plan
 * predicts.
 */
#include <networking/ServiceServer.hpp>

#include "PlatoonCreateNetworkMessage.hpp"
#include "PlatoonCreateNetworkService.hpp"
#include "ServerModes.hpp"
#include "ServerStatistics.hpp"
#include "TestSupport.hpp"
#include "TestWaitPolicy.hpp"

#include <networking/Networking.hpp>
#include <networking/ServiceClient.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace testsupport;
using protocol::PlatoonCreateNetworkMessage;
using Server = networking::service::Server<protocol::PlatoonCreateNetworkService>;
using Client = networking::service::Client<protocol::PlatoonCreateNetworkService>;
using boost::system::error_code;
namespace asioError = boost::asio::error;
using Bytes = std::vector<unsigned char>;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Must be at least BEHAVIOURS, or planPeers() would return more peers than this: it adds one of
// each kind before it looks at the limit.
constexpr std::size_t PEERS = 60;
// Also the most planned peers connected at once. With one exchange at a time a peer may queue
// behind three idle ones, 3 * 3 s = 9 s, which PEER_LIMIT covers with room to spare.
constexpr std::size_t THREADS = 4;
// Each idle peer holds the server for its full 3 s: keep them few.
constexpr std::size_t MAX_IDLE = 3;
// Long enough for a peer queued behind every other thread's idle peer.
constexpr milliseconds PEER_LIMIT = seconds(20);

// The order matters: planPeers() matches its weights to these values by position, and BEHAVIOURS
// is computed from the last one. A new kind also needs a name, a verdict and a branch in play().
enum class Behaviour
{
    // Certain to be answered and never reported.
    PROPER,
    PROPER_IN_TWO_PARTS,
    PROPER_WITH_EXTRA_BYTES,
    PROPER_THEN_CLOSE_UNREAD,
    PROPER_THEN_RESET_ONCE_ANSWERED,
    PROPER_BY_CLIENT,
    // Certain to be reported once.
    SHORT_THEN_CLOSE,
    SHORT_THEN_HALF_CLOSE,
    SHORT_THEN_RESET,
    SHORT_THEN_IDLE,
    // Unlike the short ones, this request arrives whole and is served once; what fails is writing
    // the answer.
    PROPER_THEN_RESET_IN_CALLBACK,
    // May or may not be reported: the reset races the server's write.
    PROPER_THEN_RESET_AT_ONCE,
};

// The last enumerator has the value 11, so this is 12. A kind added after it would not be counted
// until this line names the new last one.
constexpr std::size_t BEHAVIOURS = static_cast<std::size_t>(Behaviour::PROPER_THEN_RESET_AT_ONCE) + 1;

// Has no default branch, so that a compiler warning can point out a kind without a name; the "?"
// is for a value outside the enumeration.
const char* nameOf(Behaviour behaviour)
{
    switch (behaviour) {
    case Behaviour::PROPER:
        return "proper";
    case Behaviour::PROPER_IN_TWO_PARTS:
        return "proper in two parts";
    case Behaviour::PROPER_WITH_EXTRA_BYTES:
        return "proper with extra bytes";
    case Behaviour::PROPER_THEN_CLOSE_UNREAD:
        return "proper, then close without reading";
    case Behaviour::PROPER_THEN_RESET_ONCE_ANSWERED:
        return "proper, then reset once the answer is there";
    case Behaviour::PROPER_BY_CLIENT:
        return "proper, by Client";
    case Behaviour::SHORT_THEN_CLOSE:
        return "short, then close";
    case Behaviour::SHORT_THEN_HALF_CLOSE:
        return "short, then half-close";
    case Behaviour::SHORT_THEN_RESET:
        return "short, then reset";
    case Behaviour::SHORT_THEN_IDLE:
        return "short, then idle";
    case Behaviour::PROPER_THEN_RESET_IN_CALLBACK:
        return "proper, then reset while the callback runs";
    case Behaviour::PROPER_THEN_RESET_AT_ONCE:
        return "proper, then reset at once";
    }
    return "?";
}

// How many error reports a peer causes: GOOD none, BAD exactly one, MAYBE none or one. The test
// sums these into a lower and an upper bound for the total.
enum class Verdict
{
    GOOD,
    BAD,
    MAYBE
};

// A kind not listed here falls to GOOD, so a new one that makes the server report an error has to
// be added, or the totals at the end of the test will not match.
Verdict verdictOf(Behaviour behaviour)
{
    switch (behaviour) {
    case Behaviour::SHORT_THEN_CLOSE:
    case Behaviour::SHORT_THEN_HALF_CLOSE:
    case Behaviour::SHORT_THEN_RESET:
    case Behaviour::SHORT_THEN_IDLE:
    case Behaviour::PROPER_THEN_RESET_IN_CALLBACK:
        return Verdict::BAD;
    case Behaviour::PROPER_THEN_RESET_AT_ONCE:
        return Verdict::MAYBE;
    default:
        return Verdict::GOOD;
    }
}

struct Peer
{
    Behaviour behaviour;
    protocol::VehicleId vehicleId;
    // 0 to 8 for the short kinds, 1 to 8 for the split. The encoded request must be longer than 8
    // bytes, or a "short" peer could send a complete one.
    std::size_t bytes;  // sent before stopping short, or the split point
    // PROPER uses it too, as a pause between connecting and sending. At most 400 ms, far below the
    // server's 3 s request limit, so a delay alone does not get a peer timed out.
    milliseconds delay; // before the close or reset, or between the parts
    std::size_t extra;  // bytes after a proper request
};

// Every behaviour once, the rest drawn by weight, all in a random order.
std::vector<Peer> planPeers(unsigned seed)
{
    // The random draws below come from this one engine in a fixed order, which is what makes a
    // seed repeatable. Adding or moving a draw changes the plan that an old seed gives.
    std::mt19937 random(seed);
    // Weights in the order of Behaviour; delays are mostly zero.
    std::array<double, BEHAVIOURS> weights = {8, 4, 3, 3, 3, 1, 4, 3, 4, 2, 2, 3};
    const auto idle = static_cast<std::size_t>(Behaviour::SHORT_THEN_IDLE);
    std::uniform_int_distribution<std::size_t> shortCount(0, 8);
    std::uniform_int_distribution<std::size_t> splitPoint(1, 8);
    std::uniform_int_distribution<std::size_t> extraCount(1, 9);
    std::uniform_int_distribution<int> delayMs(10, 400);
    std::bernoulli_distribution delayed(0.3);

    std::vector<Behaviour> behaviours;
    // One of each kind first, so that no seed leaves a behaviour untested; the remaining 60 - 12 =
    // 48 places are drawn.
    for (std::size_t kind = 0; kind < BEHAVIOURS; ++kind) {
        behaviours.push_back(static_cast<Behaviour>(kind));
    }
    // Starts at 1 because the loop above has already added one SHORT_THEN_IDLE.
    std::size_t idlePeers = 1;
    while (behaviours.size() < PEERS) {
        if (idlePeers == MAX_IDLE) {
            // A weight of zero takes the kind out of the draw. The weights sum to 40, so idle has
            // a 2 in 40 chance before this and none afterwards.
            weights[idle] = 0;
        }
        // Built anew in each round because a distribution copies its weights: a later change to
        // the array would not reach an existing one.
        std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
        behaviours.push_back(static_cast<Behaviour>(pick(random)));
        idlePeers += behaviours.back() == Behaviour::SHORT_THEN_IDLE ? 1 : 0;
    }
    std::shuffle(behaviours.begin(), behaviours.end(), random);

    std::vector<Peer> peers;
    for (const auto behaviour : behaviours) {
        // Ids run from 1000 to 1059 in playing order, so each is unique and identifies its peer in
        // Record; the final call's id 7 lies outside that range.
        Peer peer{behaviour, static_cast<protocol::VehicleId>(1000 + peers.size()), 0, milliseconds(0), 0};
        // A split point of at least 1 keeps the first part from being empty, while a short peer
        // may send nothing at all.
        peer.bytes = behaviour == Behaviour::PROPER_IN_TWO_PARTS ? splitPoint(random) : shortCount(random);
        peer.delay = milliseconds(delayed(random) ? delayMs(random) : 0);
        peer.extra = extraCount(random);
        peers.push_back(peer);
    }
    return peers;
}

unsigned chooseSeed()
{
    // A value that does not start with a number gives seed 0, since strtoul returns 0 when it can
    // convert nothing.
    if (const char* fixed = std::getenv("RANDOM_PEERS_SEED")) {
        return static_cast<unsigned>(std::strtoul(fixed, nullptr, 10));
    }
    return static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count());
}

// The reply encodes the request, so a peer can tell its own answer apart.
PlatoonCreateNetworkMessage replyTo(const PlatoonCreateNetworkMessage& request)
{
    // For vehicle 1000 (0x03E8) the second value is 0x03E8 ^ 0xA5A5 = 0xA64D. The server's
    // callback and answerBytes() both go through here, so the expected and the actual answer
    // cannot drift apart.
    return PlatoonCreateNetworkMessage::acceptResponse(request.getVehicleId(),
                                                       request.getVehicleId() ^ 0xA5A5u);
}

Bytes requestBytes(protocol::VehicleId vehicleId)
{
    return PlatoonCreateNetworkMessage::followerRequest(vehicleId).data();
}

Bytes answerBytes(protocol::VehicleId vehicleId)
{
    return replyTo(PlatoonCreateNetworkMessage::followerRequest(vehicleId)).data();
}

// What the server's callbacks saw, with the time of each event. Vehicles in
// `held` are kept in the request callback until the peer releases them.
class Record
{
public:
    // Inside the initializer, `held` means the parameter, which is moved into the member of the
    // same name.
    explicit Record(std::set<protocol::VehicleId> held) : held(std::move(held)) {}

    PlatoonCreateNetworkMessage onRequest(const PlatoonCreateNetworkMessage& request)
    {
        const auto vehicleId = request.getVehicleId();
        std::unique_lock<std::mutex> lock(mutex);
        // Stamped on entry, before any holding, so the time a held callback spends waiting counts
        // towards the gap that follows this event.
        events.push_back(Clock::now());
        ++served[vehicleId];
        if (held.count(vehicleId) > 0) {
            entered.insert(vehicleId);
            changed.notify_all();
            // The wait gives up the mutex, so the peer's thread can get into waitUntilEntered()
            // and release() meanwhile. The 2 s bound lets the server go on even if the peer never
            // releases the vehicle.
            changed.wait_for(lock, seconds(2), [&] {
                return released.count(vehicleId) > 0;
            });
        }
        return replyTo(request);
    }

    void onError(const boost::system::system_error& error)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(Clock::now());
        failures.push_back(error.code());
    }

    bool waitUntilEntered(protocol::VehicleId vehicleId)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Returns false if the callback has not been entered within PEER_LIMIT. An entry made
        // before this call is seen at once, because the condition is checked before waiting.
        return changed.wait_for(lock, PEER_LIMIT, [&] {
            return entered.count(vehicleId) > 0;
        });
    }

    void release(protocol::VehicleId vehicleId)
    {
        std::lock_guard<std::mutex> lock(mutex);
        released.insert(vehicleId);
        // Wakes all waiters, since peers waiting for an entry and callbacks waiting for a release
        // share one condition variable; notify_one() could wake one whose condition still does not
        // hold.
        changed.notify_all();
    }

    std::size_t timesServed(protocol::VehicleId vehicleId) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Looks up with find() because operator[] would insert an entry, which a const method
        // cannot do.
        const auto found = served.find(vehicleId);
        return found == served.end() ? 0 : found->second;
    }

    std::vector<error_code> failuresSoFar() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Returns a copy made under the lock, so the caller can go through it while the server may
        // still be adding reports.
        return failures;
    }

    std::vector<Clock::time_point> eventsSoFar() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }

private:
    const std::set<protocol::VehicleId> held;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::set<protocol::VehicleId> entered;
    std::set<protocol::VehicleId> released;
    std::map<protocol::VehicleId, std::size_t> served;
    std::vector<error_code> failures;
    std::vector<Clock::time_point> events;
};

// Polls without reading, so the answer is still unread when the connection is reset. PEER_LIMIT
// counts in milliseconds, the unit poll() expects: 20000.
bool answerArrives(int fd)
{
    pollfd ready{fd, POLLIN, 0};
    return ::poll(&ready, 1, static_cast<int>(PEER_LIMIT.count())) == 1;
}

// Plays one peer and checks what it saw; returns a complaint, empty if none.
std::string play(const Peer& peer, uint16_t port, Record& record, networking::Networking& clientNet)
{
    const auto request = requestBytes(peer.vehicleId);
    const auto answer = answerBytes(peer.vehicleId);
    if (peer.behaviour == Behaviour::PROPER_BY_CLIENT) {
        Client client(clientNet);
        const auto response = client.call("127.0.0.1",
                                          port,
                                          PlatoonCreateNetworkMessage::followerRequest(peer.vehicleId),
                                          boost::posix_time::seconds(PEER_LIMIT.count() / 1000));
        return response.data() == answer ? "" : "wrong answer";
    }

    auto socket = rawConnect(port);
    const int fd = socket.get();
    // With 3 bytes, `part` is the first 3 bytes of the request and `rest` the others; with 0,
    // `part` is empty. The count must not exceed the request's size, or the iterators would run
    // past its end.
    const auto part = Bytes(request.begin(), request.begin() + static_cast<std::ptrdiff_t>(peer.bytes));
    const auto rest = Bytes(request.begin() + static_cast<std::ptrdiff_t>(peer.bytes), request.end());
    const auto expectAnswerThenClose = [&] {
        // Asks for no more than the answer's length and leaves the end of the connection to the
        // check below, so that a missing answer and a missing close give different complaints.
        if (receiveUpTo(fd, answer.size(), PEER_LIMIT) != answer) {
            return "no proper answer";
        }
        return peerClosed(fd, PEER_LIMIT) ? "" : "connection not closed after the answer";
    };
    const auto expectClosedUnanswered = [&] {
        // Two conditions: no byte came, and the connection is closed rather than just silent. The
        // second wait can be short, as the first has already given the server up to PEER_LIMIT.
        return receiveUpTo(fd, 1, PEER_LIMIT).empty() && peerClosed(fd, milliseconds(100))
                   ? ""
                   : "connection not closed, or answered";
    };

    switch (peer.behaviour) {
    case Behaviour::PROPER:
        std::this_thread::sleep_for(peer.delay);
        sendAll(fd, request);
        return expectAnswerThenClose();
    case Behaviour::PROPER_IN_TWO_PARTS:
        sendAll(fd, part);
        std::this_thread::sleep_for(peer.delay);
        sendAll(fd, rest);
        return expectAnswerThenClose();
    case Behaviour::PROPER_WITH_EXTRA_BYTES: {
        auto bytes = request;
        bytes.insert(bytes.end(), peer.extra, 0xEE);
        sendAll(fd, bytes);
        // The extra bytes stay unread: the server's close may be a reset.
        return receiveUpTo(fd, answer.size() + peer.extra, PEER_LIMIT) == answer ? "" : "no proper answer";
    }
    case Behaviour::PROPER_THEN_CLOSE_UNREAD:
        // The write into a half-closed connection succeeds: nothing to report.
        sendAll(fd, request);
        socket.reset();
        return "";
    case Behaviour::PROPER_THEN_RESET_ONCE_ANSWERED:
        // The answer is written by the time it can be read.
        sendAll(fd, request);
        if (!answerArrives(fd)) {
            return "no answer";
        }
        resetConnection(socket);
        return "";
    case Behaviour::SHORT_THEN_CLOSE:
        sendAll(fd, part);
        std::this_thread::sleep_for(peer.delay);
        socket.reset();
        return "";
    case Behaviour::SHORT_THEN_HALF_CLOSE:
        sendAll(fd, part);
        std::this_thread::sleep_for(peer.delay);
        ::shutdown(fd, SHUT_WR);
        // Shutting down the sending side ends the server's read, but this peer can still receive
        // and so can check that no answer comes.
        return expectClosedUnanswered();
    case Behaviour::SHORT_THEN_RESET:
        sendAll(fd, part);
        std::this_thread::sleep_for(peer.delay);
        resetConnection(socket);
        return "";
    case Behaviour::SHORT_THEN_IDLE:
        sendAll(fd, part);
        // Sends nothing more and keeps the connection open, so it is the server's own time limit
        // that has to end it.
        return expectClosedUnanswered();
    case Behaviour::PROPER_THEN_RESET_IN_CALLBACK: {
        sendAll(fd, request);
        // The reset must wait for this: the server has then read the whole request, and the
        // failure can no longer fall on its read.
        const bool entered = record.waitUntilEntered(peer.vehicleId);
        resetConnection(socket);
        // Let the reset land before the server writes.
        std::this_thread::sleep_for(milliseconds(50));
        // Released even if the callback was never seen to run; should it come later, it then finds
        // the release and does not wait.
        record.release(peer.vehicleId);
        return entered ? "" : "request callback never ran";
    }
    case Behaviour::PROPER_THEN_RESET_AT_ONCE:
        sendAll(fd, request);
        resetConnection(socket);
        return "";
    case Behaviour::PROPER_BY_CLIENT:
        // Already returned at the top of the function, before the raw connection was made; listed
        // to keep the switch complete.
        break;
    }
    return "";
}

std::size_t countOf(const std::vector<error_code>& codes, const error_code& code)
{
    return static_cast<std::size_t>(std::count(codes.begin(), codes.end(), code));
}

class RandomPeers : public ::testing::TestWithParam<ServerMode>
{};

TEST_P(RandomPeers, EveryPeerGetsWhatItsBehaviourEarnsAndTheServerSurvives)
{
    const ServerMode mode = GetParam();
    const auto seed = chooseSeed();
    std::ostringstream trace;
    trace << "seed " << seed << " (set RANDOM_PEERS_SEED to repeat)";
    SCOPED_TRACE(trace.str());
    std::cout << trace.str() << "\n";

    const auto peers = planPeers(seed);
    // Collected before the server starts, since Record takes the set once and does not change it
    // afterwards.
    std::set<protocol::VehicleId> held;
    for (const auto& peer : peers) {
        if (peer.behaviour == Behaviour::PROPER_THEN_RESET_IN_CALLBACK) {
            held.insert(peer.vehicleId);
        }
    }
    // Declared before the server and both Networking objects, so it is destroyed after them; the
    // server's callbacks hold a reference to it.
    Record record(held);
    networking::Networking clientNet{testsupport::testWaitPolicy()};
    networking::Networking serverNet{testsupport::testWaitPolicy()};
    auto server = Server::create(serverNet, mode.options<Server>());
    // Port 0 lets the system pick a free port, which is read back below.
    server->advertiseService(
        Server::Endpoint(boost::asio::ip::address_v4::loopback(), 0),
        [&record](const Server::Endpoint&, const PlatoonCreateNetworkMessage& request) {
            return record.onRequest(request);
        },
        [&record](const boost::system::system_error& error) {
            record.onError(error);
        });
    const auto port = server->localEndpoint().port();

    // Every thread keeps a peer connected, so the server is never idle while
    // peers remain: the time between two of its events bounds an exchange.
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            // Google Test keeps its trace stack per thread, so the seed has to be added again here
            // to appear in this thread's failures.
            SCOPED_TRACE(trace.str());
            // Deals the peers out in turn: thread 1 plays 1, 5, 9 and so on up to 57, which makes
            // 15 peers per thread.
            for (std::size_t i = t; i < peers.size(); i += THREADS) {
                const auto& peer = peers[i];
                SCOPED_TRACE("peer " + std::to_string(i) + ": " + nameOf(peer.behaviour));
                try {
                    const auto complaint = play(peer, port, record, clientNet);
                    EXPECT_TRUE(complaint.empty()) << complaint;
                } catch (const std::exception& error) {
                    ADD_FAILURE() << "unexpected exception: " << error.what();
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const auto elapsed = secondsSince(start);

    // The last exchanges may still be ending: an answered final call shows
    // that they are over and that the server still serves.
    Client client(clientNet);
    const auto finalRequest = PlatoonCreateNetworkMessage::followerRequest(7);
    EXPECT_EQ(client.call("127.0.0.1", port, finalRequest, boost::posix_time::seconds(10)).data(),
              replyTo(finalRequest).data());

    std::map<Verdict, std::size_t> verdicts;
    std::map<Behaviour, std::size_t> behaviours;
    for (const auto& peer : peers) {
        ++verdicts[verdictOf(peer.behaviour)];
        ++behaviours[peer.behaviour];
    }
    if (mode.concurrent()) {
        // Overlapping exchanges do not end in order: wait for the reports
        // that are certain, then a moment for those that may still come.
        EXPECT_TRUE(eventually([&] {
            return record.failuresSoFar().size() >= verdicts[Verdict::BAD];
        }));
        std::this_thread::sleep_for(milliseconds(300));
    }
    for (const auto& peer : peers) {
        SCOPED_TRACE(std::string("vehicle ") + std::to_string(peer.vehicleId) + ": " +
                     nameOf(peer.behaviour));
        const auto served = record.timesServed(peer.vehicleId);
        // The reset may overtake the request, so it is served once or not at all, but never twice.
        if (peer.behaviour == Behaviour::PROPER_THEN_RESET_AT_ONCE) {
            EXPECT_LE(served, 1u);
        } else if (verdictOf(peer.behaviour) == Verdict::GOOD ||
                   peer.behaviour == Behaviour::PROPER_THEN_RESET_IN_CALLBACK) {
            EXPECT_EQ(served, 1u);
        } else {
            EXPECT_EQ(served, 0u);
        }
    }

    // The error callback gives no peer, so each kind of bad peer is matched
    // with the one code it earns: a good peer's report would show up as a
    // surplus, a bad peer's silence as a shortfall.
    const auto failures = record.failuresSoFar();
    const auto ofKind = [&](Behaviour behaviour) {
        return behaviours[behaviour];
    };
    EXPECT_EQ(countOf(failures, asioError::operation_aborted), ofKind(Behaviour::SHORT_THEN_IDLE));
    EXPECT_EQ(countOf(failures, asioError::eof),
              ofKind(Behaviour::SHORT_THEN_CLOSE) + ofKind(Behaviour::SHORT_THEN_HALF_CLOSE));
    // With 4 short resets, 2 in the callback and 3 at once, there must be at least 6 resets, and
    // at most 9 together with the not_connected reports; the 3 racing peers account for the
    // difference.
    const auto resets = countOf(failures, asioError::connection_reset);
    const auto notConnected = countOf(failures, asioError::not_connected);
    EXPECT_GE(resets, ofKind(Behaviour::SHORT_THEN_RESET) + ofKind(Behaviour::PROPER_THEN_RESET_IN_CALLBACK));
    EXPECT_LE(resets + notConnected,
              ofKind(Behaviour::SHORT_THEN_RESET) + ofKind(Behaviour::PROPER_THEN_RESET_IN_CALLBACK) +
                  ofKind(Behaviour::PROPER_THEN_RESET_AT_ONCE));
    EXPECT_GE(failures.size(), verdicts[Verdict::BAD]);
    EXPECT_LE(failures.size(), verdicts[Verdict::BAD] + verdicts[Verdict::MAYBE]);
    // The counts above would not say which code was unexpected; this names it.
    for (const auto& code : failures) {
        EXPECT_TRUE(code == asioError::operation_aborted || code == asioError::eof ||
                    code == asioError::connection_reset || code == asioError::not_connected)
            << code.message();
    }

    // One exchange at a time and no idle server: no gap between two events
    // may exceed the 3 s request limit by more than the slack.
    auto previous = start;
    // With events 0.1, 3.1 and 3.2 s after the start, the gaps are 0.1, 3.0 and 0.1 s, so the
    // longest is 3.0. The limit of 6 s leaves 3 s of slack.
    double longest = 0;
    for (const auto& event : record.eventsSoFar()) {
        longest = std::max(longest, std::chrono::duration<double>(event - previous).count());
        previous = event;
    }
    EXPECT_LT(longest, 6.0);

    std::cout << PEERS << " peers (" << verdicts[Verdict::GOOD] << " good, " << verdicts[Verdict::BAD]
              << " bad, " << verdicts[Verdict::MAYBE] << " may fail), " << failures.size()
              << " reported, longest exchange at most " << longest << " s, all done in " << elapsed << " s\n";
    // Passes a function instead of a number, so the reports can be counted at the moment of
    // comparison. It needs the live server and so comes before the reset.
    expectStatisticsAddUp(*server, [&record] {
        return record.failuresSoFar().size();
    });
    server.reset();
}

INSTANTIATE_TEST_SUITE_P(BothModes, RandomPeers, ::testing::Values(ONE_AT_A_TIME, CONCURRENT), modeName);

} // namespace
