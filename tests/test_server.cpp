/*
 * Exercises a request/response TCP server over loopback sockets, judging it by the bytes a peer
 * receives, by whether ports accept or refuse, and by what the error callback is given. Tests
 * usually advertise on port 0, read the bound port back, then talk through the real client or
 * through raw sockets where bytes must be missing, late or cut short. The platoon id in an answer
 * serves as a tag showing which callback produced it. Request callbacks run while the test body
 * goes on, so data they share is held in atomics or behind a mutex. An error log collects reports
 * in order, and tests wait on its size before they index into it.
 */
#include <networking/ServiceServer.hpp>

#include "PlatoonCreateNetworkMessage.hpp"
#include "PlatoonCreateNetworkService.hpp"
#include "TestSupport.hpp"
#include "TestWaitPolicy.hpp"

#include <networking/Networking.hpp>
#include <networking/ServiceClient.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

using Message = protocol::PlatoonCreateNetworkMessage;
using Server = networking::service::Server<protocol::PlatoonCreateNetworkService>;
using Client = networking::service::Client<protocol::PlatoonCreateNetworkService>;
using Endpoint = Server::Endpoint;
using boost::system::error_code;
using boost::system::system_error;

// Longer than the roughly three seconds a stalled peer may hold the server, so a call queued
// behind one such peer still has time left.
const boost::posix_time::time_duration CALL_BUDGET = boost::posix_time::seconds(5);

/// Everything the error callback was given, in order, with the time it came.
class ErrorLog
{
public:
    // Keeps the parts of an error as values, so they can be compared after the exception object
    // itself is gone.
    struct Entry
    {
        error_code code;
        std::string what;
        Clock::time_point when;
    };

    // The returned callback holds a plain pointer to this log, so the log has to outlive every
    // loop that may still report to it.
    Server::OnNetworkErrorCallback callback()
    {
        return [this](const system_error& error) {
            std::lock_guard<std::mutex> lock(mutex);
            // The time is taken under the lock, so the order of entries and the order of their
            // times agree.
            entries.push_back({error.code(), error.what(), Clock::now()});
        };
    }

    // Hands out a copy, so a test can index entries without holding the lock while further reports
    // arrive.
    std::vector<Entry> snapshot() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return entries;
    }

    std::size_t size() const { return snapshot().size(); }

    // Satisfied by `count` or more entries. A test that needs an exact number must check the size
    // again afterwards.
    bool waitForSize(std::size_t count) const
    {
        return eventually([&] {
            return size() >= count;
        });
    }

private:
    mutable std::mutex mutex;
    std::vector<Entry> entries;
};

/// Answers every request with an acceptance whose platoon id tells which
/// callbacks were in force.
Server::OnRequestReceivedCallback answerWith(protocol::PlatoonId tag)
{
    // The tag is captured by value because the callback outlives this call. Echoing the vehicle id
    // lets callPlatoon() check that the answer belongs to its request.
    return [tag](const Endpoint&, const Message& request) {
        return Message::acceptResponse(request.getVehicleId(), tag);
    };
}

// A complete request as it goes over the wire; tests shrink the vector to 5 or 0 bytes to imitate
// a peer that stops early.
std::vector<unsigned char> requestBytes(protocol::VehicleId vehicleId)
{
    return Message::followerRequest(vehicleId).data();
}

/// True when a connect to 127.0.0.1:`port` is refused: nothing listens there.
bool refused(uint16_t port)
{
    Fd socket(::socket(AF_INET, SOCK_STREAM, 0));
    auto address = loopback(port);
    // errno is read only after connect has failed, thanks to the short circuit. Any other failure
    // counts as not refused. If something does listen, it sees a connection that closes without
    // sending.
    return ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
           errno == ECONNREFUSED;
}

bool startsWith(const std::string& text, const std::string& prefix)
{
    // Searching backwards from position 0 can match only at the very start, so the rest of the
    // text is not scanned.
    return text.rfind(prefix, 0) == 0;
}

/// A connection that sends nothing must hold up the one behind it until it
/// closes. With a second accept pending the later one would be answered at once.
::testing::AssertionResult servesOneConnectionAtATime(uint16_t port)
{
    // The order of the two connects matters: the silent one must be first in the queue so that the
    // complete request sits behind it.
    Fd idle = rawConnect(port);
    Fd waiting = rawConnect(port);
    sendAll(waiting.get(), requestBytes(99));
    // The silence has to be shorter than the server's request limit; otherwise the idle peer would
    // be timed out and the waiting one rightly answered.
    if (!receiveUpTo(waiting.get(), 1, 300ms).empty()) {
        return ::testing::AssertionFailure() << "answered while an earlier connection was still open";
    }
    // The server sees this as end of file and reports it, so a caller that counts errors must
    // allow for one entry from this probe.
    idle.reset();
    if (receiveUpTo(waiting.get(), Message::WIRE_SIZE).size() != Message::WIRE_SIZE) {
        return ::testing::AssertionFailure() << "not answered after the earlier connection closed";
    }
    return ::testing::AssertionSuccess();
}

// Server and client have separate Networking objects, so a request callback that blocks the one
// does not hold up the other. Members are destroyed in reverse order: the server handle goes
// first, the log and the flags last.
class ServerTest : public ::testing::Test
{
protected:
    // Port 0 lets the system choose a free port, so the number is known only after the bind.
    // Calling this again on a serving server replaces both its endpoint and its callbacks.
    uint16_t advertise(Server::OnRequestReceivedCallback callback)
    {
        server->advertiseService("127.0.0.1", 0, std::move(callback), errors.callback());
        return server->localEndpoint().port();
    }

    // Errors from the client are not caught here; a system_error reaches the test, which relies on
    // that to see a refused connection.
    protocol::PlatoonId callPlatoon(uint16_t port, protocol::VehicleId vehicleId = 7)
    {
        const auto response =
            client.call("127.0.0.1", port, Message::followerRequest(vehicleId), CALL_BUDGET);
        EXPECT_EQ(response.getVehicleId(), vehicleId);
        return response.getPlatoonId();
    }

    // Advertises a callback that answers `platoon` only once `release` is
    // set, and starts an exchange with it; returns with the callback running.
    struct BlockedExchange
    {
        uint16_t port;
        // Must stay open until the answer has been read; the exchange is still unfinished when the
        // caller receives it.
        Fd peer;
    };
    BlockedExchange startBlockedExchange(protocol::PlatoonId platoon)
    {
        // `platoon` is captured by value because this function returns while the callback is still
        // running.
        const auto port = advertise([this, platoon](const Endpoint&, const Message& request) {
            inCallback = true;
            // The result is ignored, so the answer goes out even if the wait gives up before
            // `release` is set.
            eventually([this] {
                return release.load();
            });
            return Message::acceptResponse(request.getVehicleId(), platoon);
        });
        Fd peer = rawConnect(port);
        sendAll(peer.get(), requestBytes(1));
        // A fatal assertion cannot be used in a function that returns a value, so callers assert
        // `inCallback` again themselves.
        EXPECT_TRUE(eventually([this] {
            return inCallback.load();
        }));
        return {port, std::move(peer)};
    }

    // Written and read by both the blocked callback and the test body, hence atomic, and declared
    // before `net` so that they outlive its handlers.
    std::atomic<bool> inCallback{false};
    std::atomic<bool> release{false};
    // Declared before the loops: their handlers may report until they end.
    ErrorLog errors;
    networking::Networking net{testsupport::testWaitPolicy()};
    networking::Networking clientNet{testsupport::testWaitPolicy()};
    Client client{clientNet};
    Server::Ptr server = Server::create(net);
};

TEST_F(ServerTest, NeverAdvertisedListensNowhereAndStopsHarmlessly)
{
    try {
        server->localEndpoint();
        FAIL() << "a server never advertised has an endpoint";
    } catch (const system_error& error) {
        // With no listening socket open, the query fails with the descriptor error instead of
        // returning an empty endpoint.
        EXPECT_EQ(error.code(), boost::asio::error::bad_descriptor);
    }
    // Stopping twice in a row, with nothing advertised, must neither throw nor report.
    server->stop();
    server->stop();
    EXPECT_THROW(server->localEndpoint(), system_error);
    server.reset();
    EXPECT_EQ(errors.size(), 0u);
}

TEST_F(ServerTest, RejectsTextThatIsNotANumericAddressAndKeepsServing)
{
    // A name that would need resolving, an octet above 255, and no text at all.
    const std::vector<std::string> hosts{"localhost", "127.0.0.256", ""};
    for (const auto& host : hosts) {
        EXPECT_THROW(server->advertiseService(host, 0, answerWith(2), errors.callback()), system_error)
            << host;
        EXPECT_THROW(server->localEndpoint(), system_error) << host;
    }

    const auto port = advertise(answerWith(1));
    for (const auto& host : hosts) {
        // The same hosts again, now with a live server: tag 2 in a later answer would show that
        // the rejected call had replaced the callbacks.
        EXPECT_THROW(server->advertiseService(host, 0, answerWith(2), errors.callback()), system_error)
            << host;
        EXPECT_EQ(server->localEndpoint().port(), port) << host;
        EXPECT_EQ(callPlatoon(port), 1u) << host;
    }
    // A rejected address is thrown to the caller; it must not be reported through the error
    // callback as well.
    EXPECT_EQ(errors.size(), 0u);
}

TEST_F(ServerTest, BindConflictListensNowhereUntilAdvertisedAgain)
{
    const auto port = advertise(answerWith(1));
    ASSERT_EQ(callPlatoon(port), 1u);

    RawListener holder;
    try {
        server->advertiseService("127.0.0.1", holder.port(), answerWith(2), errors.callback());
        FAIL() << "advertised on a port another socket listens on";
    } catch (const system_error& error) {
        // The text begins with the step that failed, which tells a bind conflict from a failure to
        // open or listen.
        EXPECT_TRUE(startsWith(error.what(), "bind")) << error.what();
        EXPECT_EQ(error.code(), boost::asio::error::address_in_use);
    }
    // Unlike a rejected address, a failed bind comes after the old endpoint was given up, so
    // neither the old nor the new one is served.
    EXPECT_THROW(server->localEndpoint(), system_error);
    EXPECT_TRUE(refused(port)) << "the old endpoint is still served";

    const auto recovered = advertise(answerWith(3));
    EXPECT_EQ(callPlatoon(recovered), 3u);
    EXPECT_EQ(errors.size(), 0u);
}

TEST_F(ServerTest, ReadvertisesTheSameEndpointWithOrWithoutStop)
{
    advertise(answerWith(0));
    const auto endpoint = server->localEndpoint();
    // Each exchange leaves the server's side of its connection in TIME_WAIT;
    // address reuse lets the same endpoint be bound again at once.
    for (protocol::PlatoonId tag = 1; tag <= 4; ++tag) {
        // Each round first checks the callback of the round before: at tag 1 the answer is 0, at
        // tag 2 it is 1. Even rounds then stop the server first, odd rounds replace the live
        // listener directly.
        ASSERT_EQ(callPlatoon(endpoint.port()), tag - 1);
        if (tag % 2 == 0) {
            server->stop();
            EXPECT_TRUE(refused(endpoint.port()));
            EXPECT_THROW(server->localEndpoint(), system_error);
        }
        server->advertiseService(endpoint, answerWith(tag), errors.callback());
        EXPECT_EQ(server->localEndpoint(), endpoint);
    }
    EXPECT_EQ(callPlatoon(endpoint.port()), 4u);
    // An accept left over from one of the replaced listeners would show up here as a second
    // connection served in parallel.
    EXPECT_TRUE(servesOneConnectionAtATime(endpoint.port()));

    // The aborted accepts of the earlier acceptors were dropped silently; the
    // only report is the probe's idle connection closing.
    ASSERT_TRUE(errors.waitForSize(1));
    const auto reported = errors.snapshot();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].code, boost::asio::error::eof);
}

TEST_F(ServerTest, MovesToAnotherPortWithTheNewCallbacks)
{
    const auto first = advertise(answerWith(1));
    ASSERT_EQ(callPlatoon(first), 1u);
    const auto second = advertise(answerWith(2));
    ASSERT_NE(first, second);

    try {
        callPlatoon(first);
        FAIL() << "the old port still answers";
    } catch (const system_error& error) {
        EXPECT_EQ(error.code(), boost::asio::error::connection_refused);
    }
    EXPECT_EQ(callPlatoon(second), 2u);
    // The second call shows that an accept is armed again after an exchange on the new port.
    EXPECT_EQ(callPlatoon(second), 2u);
    EXPECT_EQ(errors.size(), 0u);
}

// A peer that stalls gets the fixed request limit; the server then closes it,
// reports the timeout and serves the connection that waited behind it.
struct StalledPeerOutcome
{
    std::vector<ErrorLog::Entry> errors;
    // Seconds since just before the stalled peer connected; -1 means that no error was reported.
    double errorAfter = -1;
    double answeredAfter = -1;
    std::vector<unsigned char> answer;
    bool stalledPeerClosed = false;
    std::vector<protocol::VehicleId> requestsSeen;
};

// Runs on a thread of its own with its own server and loop, and stores results instead of
// asserting, so the test can judge them after joining.
void runStalledPeer(std::size_t bytesSent, StalledPeerOutcome& outcome)
{
    // The log and the list of ids are declared before `net`, so they still exist while its
    // handlers finish.
    ErrorLog errors;
    std::mutex seenMutex;
    std::vector<protocol::VehicleId> seen;
    networking::Networking net{testsupport::testWaitPolicy()};
    auto server = Server::create(net);
    server->advertiseService(
        "127.0.0.1",
        0,
        [&](const Endpoint&, const Message& request) {
            std::lock_guard<std::mutex> lock(seenMutex);
            seen.push_back(request.getVehicleId());
            return Message::acceptResponse(request.getVehicleId(), 5);
        },
        errors.callback());
    const auto port = server->localEndpoint().port();

    // Taken before the connect, so the measured delay cannot come out shorter than the limit the
    // server applied.
    const auto start = Clock::now();
    Fd stalled = rawConnect(port);
    auto partial = requestBytes(1);
    partial.resize(bytesSent);
    sendAll(stalled.get(), partial);
    // Connects second and sends a complete request, so any delay in its answer comes from the peer
    // in front.
    Fd next = rawConnect(port);
    sendAll(next.get(), requestBytes(2));

    outcome.answer = receiveUpTo(next.get(), Message::WIRE_SIZE);
    outcome.answeredAfter = secondsSince(start);
    outcome.stalledPeerClosed = peerClosed(stalled.get(), 2s);
    // No wait is needed: an answer to the second peer means the first exchange is over and its
    // error already logged.
    outcome.errors = errors.snapshot();
    if (!outcome.errors.empty()) {
        outcome.errorAfter = std::chrono::duration<double>(outcome.errors[0].when - start).count();
    }
    std::lock_guard<std::mutex> lock(seenMutex);
    outcome.requestsSeen = seen;
}

TEST(ServerStalledPeerTest, TimedOutAfterThreeSecondsThenNextConnectionServed)
{
    // One peer never sends anything, the other stops in the middle of a request; the limit must
    // cover both.
    const std::vector<std::size_t> bytesSent{0, 5};
    // Sized before the threads start, because each thread keeps a reference to its element and
    // growth would move them.
    std::vector<StalledPeerOutcome> outcomes(bytesSent.size());
    std::vector<std::thread> runs;
    for (std::size_t i = 0; i < bytesSent.size(); ++i) {
        // std::thread copies its arguments, so the outcome is wrapped in std::ref to be written in
        // place. Running both cases at once costs one limit instead of two.
        runs.emplace_back(runStalledPeer, bytesSent[i], std::ref(outcomes[i]));
    }
    for (auto& run : runs) {
        run.join();
    }

    for (std::size_t i = 0; i < bytesSent.size(); ++i) {
        SCOPED_TRACE("stalled peer sent " + std::to_string(bytesSent[i]) + " bytes");
        const auto& outcome = outcomes[i];
        ASSERT_EQ(outcome.errors.size(), 1u);
        // The limit cancels the pending read, so a timeout is reported as an aborted operation.
        EXPECT_EQ(outcome.errors[0].code, boost::asio::error::operation_aborted);
        // The window around three seconds is wide on the late side to tolerate a busy machine.
        EXPECT_GE(outcome.errorAfter, 2.5);
        EXPECT_LE(outcome.errorAfter, 8.0);
        EXPECT_TRUE(outcome.stalledPeerClosed);
        ASSERT_EQ(outcome.answer.size(), Message::WIRE_SIZE);
        EXPECT_EQ(Message(outcome.answer).getVehicleId(), 2u);
        EXPECT_LE(outcome.errorAfter, outcome.answeredAfter) << "the waiting peer was answered too early";
        // The id 1 of the stalled peer must be absent: an incomplete request never reaches the
        // callback.
        EXPECT_EQ(outcome.requestsSeen, std::vector<protocol::VehicleId>{2});
    }
}

TEST_F(ServerTest, RequestCutShortByCloseIsEndOfFileWithoutCallingBack)
{
    std::atomic<int> calls{0};
    const auto port = advertise([&](const Endpoint&, const Message& request) {
        ++calls;
        return Message::acceptResponse(request.getVehicleId(), 1);
    });

    const std::vector<std::size_t> bytesSent{5, 0};
    for (std::size_t i = 0; i < bytesSent.size(); ++i) {
        SCOPED_TRACE("peer sent " + std::to_string(bytesSent[i]) + " bytes");
        Fd peer = rawConnect(port);
        auto partial = requestBytes(1);
        partial.resize(bytesSent[i]);
        sendAll(peer.get(), partial);
        const auto start = Clock::now();
        peer.reset();
        // Entries accumulate over the rounds, so round `i` waits for `i + 1` of them and reads
        // index `i`.
        ASSERT_TRUE(errors.waitForSize(i + 1));
        // The bound lies below the three second limit, so passing it shows that the close itself
        // ended the read.
        EXPECT_LT(secondsSince(start), 2.5) << "waited for the request limit instead of the close";
        EXPECT_EQ(errors.snapshot()[i].code, boost::asio::error::eof);
    }
    EXPECT_EQ(callPlatoon(port), 1u);
    // The one call is the complete request just made; the two truncated ones added nothing.
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(ServerTest, FailingRequestCallbackClosesWithoutResponseAndServesNext)
{
    struct Case
    {
        const char* name;
        std::function<void()> fail;
        error_code expected;
        std::string text;
    };
    const std::vector<Case> cases{
        {"system_error",
         [] {
             // A system_error keeps its own code on the way to the error callback.
             throw system_error(boost::asio::error::access_denied, "request refused");
         },
         boost::asio::error::access_denied,
         "request refused"},
        {"runtime_error",
         [] {
             // Any other standard exception carries no code, so protocol_error is expected in its
             // place, with the message preserved.
             throw std::runtime_error("callback broke");
         },
         boost::system::errc::make_error_code(boost::system::errc::protocol_error),
         "callback broke"},
    };

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& current = cases[i];
        SCOPED_TRACE(current.name);
        // One callback covers both outcomes: vehicle 1 makes it throw, vehicle 2 is answered, so
        // recovery is tested without advertising again.
        const auto port = advertise([&current](const Endpoint&, const Message& request) {
            if (request.getVehicleId() == 1) {
                current.fail();
            }
            return Message::acceptResponse(request.getVehicleId(), 8);
        });

        Fd peer = rawConnect(port);
        sendAll(peer.get(), requestBytes(1));
        EXPECT_TRUE(receiveUpTo(peer.get(), 1).empty()) << "a response byte came";
        EXPECT_TRUE(peerClosed(peer.get(), 2s));

        ASSERT_TRUE(errors.waitForSize(i + 1));
        const auto reported = errors.snapshot()[i];
        EXPECT_EQ(reported.code, current.expected);
        EXPECT_NE(reported.what.find(current.text), std::string::npos) << reported.what;

        EXPECT_EQ(callPlatoon(port, 2), 8u);
    }
    // Two failures give two reports; the successful calls between them add none.
    EXPECT_EQ(errors.size(), cases.size());
}

TEST_F(ServerTest, CallbackGetsTheRequestAndThePeersEndpoint)
{
    std::mutex mutex;
    std::vector<Endpoint> peers;
    const auto port = advertise([&](const Endpoint& peer, const Message& request) {
        std::lock_guard<std::mutex> lock(mutex);
        peers.push_back(peer);
        // Adding one to both ids shows that the answer carries the callback's values and not an
        // echo of the request.
        return Message::acceptResponse(request.getVehicleId() + 1, request.getPlatoonId() + 1);
    });

    Fd peer = rawConnect(port);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    // The local address of this socket is what the server must see as its peer.
    ASSERT_EQ(::getsockname(peer.get(), reinterpret_cast<sockaddr*>(&local), &length), 0);
    // All bytes differ, so a swapped byte order would show, and the platoon id has its top bit
    // set, so a signed conversion would show too.
    sendAll(peer.get(), Message::leaderRequest(0x01020304, 0xA0B0C0D0).data());

    const auto answer = receiveUpTo(peer.get(), Message::WIRE_SIZE);
    ASSERT_EQ(answer.size(), Message::WIRE_SIZE);
    const Message response(answer);
    EXPECT_EQ(response.getVehicleId(), 0x01020305u);
    EXPECT_EQ(response.getMessageType(), protocol::messageTypes::ACCEPT_RESPONSE);
    EXPECT_EQ(response.getPlatoonId(), 0xA0B0C0D1u);
    EXPECT_TRUE(peerClosed(peer.get(), 2s)) << "the server keeps the connection open";

    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].address(), boost::asio::ip::make_address("127.0.0.1"));
    EXPECT_EQ(peers[0].port(), ntohs(local.sin_port));
}

TEST_F(ServerTest, ReleasedPtrKeepsServing)
{
    const auto port = advertise(answerWith(5));
    // Drops the handle without stopping. The second call below also proves that a new accept is
    // armed with no handle left.
    server.reset();
    EXPECT_EQ(callPlatoon(port, 1), 5u);
    EXPECT_EQ(callPlatoon(port, 2), 5u);
}

TEST_F(ServerTest, ServesOneExchangeAtATime)
{
    std::mutex mutex;
    std::vector<std::string> events;
    const auto port = advertise([&](const Endpoint&, const Message& request) {
        const auto id = std::to_string(request.getVehicleId());
        {
            // The lock is released before the sleep; if it were held throughout, overlapping
            // callbacks would be serialised by the test itself and go unnoticed.
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back("start " + id);
        }
        std::this_thread::sleep_for(20ms);
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back("end " + id);
        return Message::acceptResponse(request.getVehicleId(), 1);
    });

    // The first connection sends late; the second, complete at once, must
    // still wait until the first exchange is over.
    Fd first = rawConnect(port);
    Fd second = rawConnect(port);
    sendAll(second.get(), requestBytes(2));
    // Long enough for a parallel server to have handled the second request, yet far below the
    // request limit of the silent first peer.
    std::this_thread::sleep_for(200ms);
    sendAll(first.get(), requestBytes(1));

    EXPECT_EQ(receiveUpTo(first.get(), Message::WIRE_SIZE).size(), Message::WIRE_SIZE);
    EXPECT_EQ(receiveUpTo(second.get(), Message::WIRE_SIZE).size(), Message::WIRE_SIZE);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(events, (std::vector<std::string>{"start 1", "end 1", "start 2", "end 2"}));
}

TEST_F(ServerTest, EmptyRequestCallbackRejectedBeforeAnythingChanges)
{
    const std::string expected = "Server::advertiseService() given empty callback";
    // system_error also derives from runtime_error, so the comparison of the text is what tells
    // this rejection from a network failure.
    const auto expectRejected = [&](const std::function<void()>& advertiseEmpty) {
        try {
            advertiseEmpty();
            ADD_FAILURE() << "an empty callback was accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), expected);
        }
    };
    // Covers both ways to advertise, by host text and by Endpoint, each with an empty request
    // callback.
    const auto advertiseEmpty = [&] {
        expectRejected([&] {
            server->advertiseService("127.0.0.1", 0, nullptr, errors.callback());
        });
        expectRejected([&] {
            server->advertiseService(Endpoint(boost::asio::ip::make_address("127.0.0.1"), 0),
                                     Server::OnRequestReceivedCallback(),
                                     errors.callback());
        });
    };

    advertiseEmpty();
    EXPECT_THROW(server->localEndpoint(), system_error);

    const auto port = advertise(answerWith(1));
    // Repeated while serving: the port and tag 1 must both survive the rejected calls.
    advertiseEmpty();
    EXPECT_EQ(server->localEndpoint().port(), port);
    EXPECT_EQ(callPlatoon(port), 1u);
}

TEST_F(ServerTest, EmptyErrorCallbackIgnoresErrors)
{
    server->advertiseService("127.0.0.1", 0, answerWith(3), nullptr);
    const auto port = server->localEndpoint().port();
    Fd peer = rawConnect(port);
    // Five bytes and a close end in an error that nobody is told about; the call that follows
    // shows the server goes on.
    sendAll(peer.get(), {1, 2, 3, 4, 5});
    peer.reset();
    EXPECT_EQ(callPlatoon(port), 3u);
}

TEST_F(ServerTest, StopDuringExchangeStillAnswersAndAcceptsNoMore)
{
    auto [port, peer] = startBlockedExchange(4);
    ASSERT_TRUE(inCallback.load());

    const auto start = Clock::now();
    // The callback is still blocked here, so stop() has to return without waiting for the running
    // exchange.
    server->stop();
    EXPECT_LT(secondsSince(start), 2.0) << "stop() waited for the request callback";
    EXPECT_TRUE(refused(port));
    EXPECT_THROW(server->localEndpoint(), system_error);
    release = true;

    const auto answer = receiveUpTo(peer.get(), Message::WIRE_SIZE);
    ASSERT_EQ(answer.size(), Message::WIRE_SIZE);
    EXPECT_EQ(Message(answer).getPlatoonId(), 4u);
    EXPECT_TRUE(peerClosed(peer.get(), 2s));
    // Checked again because the end of an exchange is the moment when the next accept would
    // normally be armed.
    EXPECT_TRUE(refused(port)) << "the finished exchange armed an accept";
    // Gives a late error report time to arrive before the log is expected to be empty.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(errors.size(), 0u);
}

TEST_F(ServerTest, ReadvertiseDuringExchangeLeavesOneAcceptPending)
{
    auto [first, peer] = startBlockedExchange(1);
    ASSERT_TRUE(inCallback.load());
    // Both this call and the end of the old exchange could arm an accept on the new listener; just
    // one may be pending.
    const auto second = advertise(answerWith(2));
    release = true;

    const auto answer = receiveUpTo(peer.get(), Message::WIRE_SIZE);
    ASSERT_EQ(answer.size(), Message::WIRE_SIZE);
    // The running exchange finishes with the callback it started with, although the server has
    // already moved on.
    EXPECT_EQ(Message(answer).getPlatoonId(), 1u);
    EXPECT_TRUE(refused(first));
    EXPECT_TRUE(servesOneConnectionAtATime(second));
    EXPECT_EQ(callPlatoon(second), 2u);
}

// Binding to port 0 on ::1 is the probe: it fails where the address is not configured, and the
// socket itself may already fail without IPv6 support.
bool haveIpv6Loopback()
{
    Fd socket(::socket(AF_INET6, SOCK_STREAM, 0));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    return socket.valid() && ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

TEST_F(ServerTest, ServesOnIpv6Loopback)
{
    if (!haveIpv6Loopback()) {
        GTEST_SKIP() << "this machine has no IPv6 loopback";
    }
    std::mutex mutex;
    std::vector<Endpoint> peers;
    server->advertiseService(
        "::1",
        0,
        [&](const Endpoint& peer, const Message& request) {
            std::lock_guard<std::mutex> lock(mutex);
            peers.push_back(peer);
            return Message::acceptResponse(request.getVehicleId(), 6);
        },
        errors.callback());
    const auto local = server->localEndpoint();
    const auto ipv6Loopback = boost::asio::ip::make_address("::1");
    EXPECT_EQ(local.address(), ipv6Loopback);

    const auto response = client.call("::1", local.port(), Message::followerRequest(3), CALL_BUDGET);
    EXPECT_EQ(response.getVehicleId(), 3u);
    EXPECT_EQ(response.getPlatoonId(), 6u);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(peers.size(), 1u);
    // The peer's address must arrive as IPv6 too, just as the local endpoint does.
    EXPECT_EQ(peers[0].address(), ipv6Loopback);
}

} // namespace
