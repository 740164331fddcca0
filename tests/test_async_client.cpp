/*
 * Tests the asynchronous calls of networking::service::Client over loopback: error codes, timing,
 * parallel load, completion tokens, cancellation and teardown. A test builds a Networking, whose
 * loop thread runs the handlers, puts a Client on it, and calls a peer that answers, stalls,
 * refuses or closes early. Results cross from the loop thread to the test thread through promises
 * and futures, mostly with a bounded wait so that a lost handler fails the test instead of hanging
 * it. Handlers capture locals of the test by reference, so those locals must stay alive until the
 * handler has run.
 */
#include <networking/ServiceClient.hpp>

#include "PlatoonCreateNetworkMessage.hpp"
#include "PlatoonCreateNetworkService.hpp"
#include "AnsweringServer.hpp"
#include "TestSupport.hpp"

#include <networking/Networking.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/system_error.hpp>
#include <boost/version.hpp>

#if BOOST_VERSION >= 107700
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#endif
#if BOOST_VERSION >= 108000
#include <boost/asio/deferred.hpp>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

using Message = protocol::PlatoonCreateNetworkMessage;
using Service = protocol::PlatoonCreateNetworkService;
using Client = networking::service::Client<Service>;
using boost::posix_time::milliseconds;
using boost::posix_time::seconds;
using boost::system::error_code;

/// The outcome of one call, as its handler saw it.
struct Outcome
{
    error_code error;
    Message response;
    // Compared with the id from loopThreadOf to check that the handler ran on the loop thread.
    std::thread::id thread;
};

// Must stay above callAndWait: Message lives in another namespace, so argument-dependent lookup
// from the template would not find this overload if it were declared later.
bool isValueInitialised(const Message& message)
{
    return message.getVehicleId() == 0 && message.getMessageType() == 0 && message.getPlatoonId() == 0;
}

/// Makes a call with a callback and waits (generously) for its outcome.
template <typename AnyClient, typename Request>
Outcome callAndWait(AnyClient& client,
                    const std::string& host,
                    uint16_t port,
                    const Request& request,
                    boost::posix_time::time_duration budget)
{
    // Lives on this stack frame and is captured by reference, so the function has to wait for the
    // handler before it returns.
    std::promise<Outcome> promise;
    auto outcome = promise.get_future();
    // The response parameter is generic so that the same helper serves clients whose response type
    // is Message or StrictMessage.
    client.asyncCall(host, port, request, budget, [&promise](const error_code& error, auto response) {
        Outcome result{error, Message(), std::this_thread::get_id()};
        if (!error) {
            // Rebuilds the response from its bytes, which lets Outcome hold a Message even when
            // the client delivered a StrictMessage.
            result.response = Message(response.data());
        } else {
            EXPECT_TRUE(isValueInitialised(response)) << "a failed call's response is not value-initialised";
        }
        // Comes last, because it releases the waiting thread; the checks above are finished by
        // then.
        promise.set_value(result);
    });
    // The budgets passed to this helper are at most 5 s, so reaching 30 s means the handler was
    // lost, not slow.
    if (outcome.wait_for(30s) != std::future_status::ready) {
        throw std::runtime_error("the handler did not run");
    }
    return outcome.get();
}

// Posts a function that reports its own thread and blocks until it has run. Calling this from the
// loop thread would deadlock, since the posted function could then never start.
std::thread::id loopThreadOf(networking::Networking& net)
{
    std::promise<std::thread::id> id;
    boost::asio::post(net.getIoService(), [&id] {
        id.set_value(std::this_thread::get_id());
    });
    return id.get_future().get();
}

// --- Message types of the tests' own -------------------------------------

/// A request far larger than loopback's socket buffers, so a peer that reads
/// nothing stalls its write: the only way a fixed-size request can time out.
struct HugeMessage
{
    using Buffer = std::vector<unsigned char>;
    // 64 shifted left by 20 bits is 64 * 1,048,576 = 67,108,864 bytes.
    static constexpr std::size_t SIZE = 64u << 20;
    static Buffer emptyBuffer() { return Buffer(SIZE, 0); }
    HugeMessage() = default;
    // Drops the buffer, as the content is irrelevant here; data() allocates a fresh block of zeros
    // on each call, which costs measurable time.
    explicit HugeMessage(Buffer) {}
    Buffer data() const { return emptyBuffer(); }
};

/// A response type that accepts only the bytes of platoon 42 and refuses
/// anything else by throwing from its buffer constructor.
struct StrictMessage
{
    using Buffer = std::vector<unsigned char>;
    // Same size as a Message, so a peer can answer with ordinary Message bytes.
    static Buffer emptyBuffer() { return Buffer(Message::WIRE_SIZE, 0); }
    StrictMessage() = default;
    // Parses the bytes through Message first and checks afterwards, so the throw comes from inside
    // construction, where the client has to deal with it.
    explicit StrictMessage(Buffer buffer) : platoon(Message(std::move(buffer)).getPlatoonId())
    {
        if (platoon != 42) {
            throw std::invalid_argument("not platoon 42");
        }
    }
    Buffer data() const { return Message::acceptResponse(0, platoon).data(); }
    protocol::PlatoonId platoon = 0;
};

// Zero can only come from default construction, because the buffer constructor accepts nothing but
// 42. Though declared after callAndWait, this overload is found there by argument-dependent
// lookup, since StrictMessage shares its namespace.
bool isValueInitialised(const StrictMessage& message)
{
    return message.platoon == 0;
}

// Pairs the oversized request with an ordinary response type; the response is never reached,
// because the write stalls first.
struct HugeRequestService
{
    using RequestMessage = HugeMessage;
    using ResponseMessage = Message;
};

// Sends an ordinary request, so that only the parsing of the response can fail.
struct StrictService
{
    using RequestMessage = Message;
    using ResponseMessage = StrictMessage;
};

/// Accepts one connection, reads the request, answers `reply` bytes of a
/// response and closes.
class ShortAnswerPeer
{
public:
    // The reply size must not exceed the size of an encoded response, because it is used as an
    // offset into that buffer.
    explicit ShortAnswerPeer(std::size_t reply)
        : thread([this, reply] {
              auto connection = listener.accept();
              if (connection.valid()) {
                  // Reads the request before answering: closing a TCP socket with unread input can
                  // send a reset, and the client would then report that instead of end of file.
                  receiveUpTo(connection.get(), Message::WIRE_SIZE);
                  const auto answer = Message::acceptResponse(1, 7).data();
                  // With a reply of 5 only the first five bytes go out; with WIRE_SIZE the whole
                  // response for platoon 7 does.
                  sendAll(connection.get(), {answer.begin(), answer.begin() + static_cast<long>(reply)});
              }
          })
    {}
    // Waits for the peer's thread, which uses the listener, before the members are destroyed.
    ~ShortAnswerPeer() { thread.join(); }
    uint16_t port() const { return listener.port(); }

private:
    // Declared before the thread because members are initialised in this order, and the thread's
    // function uses the listener at once.
    RawListener listener;
    std::thread thread;
};

// --- Error paths ------------------------------------------------------------

struct ErrorCase
{
    const char* name;
    std::function<Outcome(networking::Networking&)> call;
    error_code expected; // a default code: any error (resolver codes vary)
    // Set slightly below the budget for timeouts, for example 0.35 s for 400 ms, to tolerate small
    // differences between clocks; zero where the failure may come at once.
    double atLeastSeconds;
    double atMostSeconds;
};

TEST(AsyncClientTest, EveryFailureReachesTheHandlerWithItsCode)
{
    // A DNS label holds at most 63 characters, so this 64-character one cannot resolve, whatever
    // the name server says.
    const std::string unresolvable = std::string(64, 'a') + ".invalid";
    // Returns a callable that copies port, budget and host, since these parameters are gone by the
    // time the table entry runs. Its Client lives until callAndWait has returned.
    auto platoonCall =
        [](uint16_t port, boost::posix_time::time_duration budget, std::string host = "127.0.0.1") {
            return [=](networking::Networking& net) {
                Client client(net);
                return callAndWait(client, host, port, Message::followerRequest(2), budget);
            };
        };
    RawListener silent; // completes handshakes from its queue, never reads
    FullListener full;
    const RefusingPort closed;
    // Empty until a case needs a peer. It is kept outside the cases so that the peer outlives the
    // call, and the loop below empties it again.
    auto eofPeer = std::make_shared<std::optional<ShortAnswerPeer>>();

    const std::vector<ErrorCase> cases{
        {"refused", platoonCall(closed.port(), seconds(5)), boost::asio::error::connection_refused, 0, 2.5},
        {"connect times out on a full accept queue",
         platoonCall(full.port(), milliseconds(400)),
         boost::asio::error::operation_aborted,
         0.35,
         3},
        // Building the 64 MiB request is charged to the budget, and a call
        // whose budget is gone before the loop starts it opens no socket: the
        // budget leaves room for that on a slow (sanitized) build.
        {"send times out on a peer that reads nothing",
         [&](networking::Networking& net) {
             networking::service::Client<HugeRequestService> client(net);
             return callAndWait(client, "127.0.0.1", silent.port(), HugeMessage(), milliseconds(1500));
         },
         boost::asio::error::operation_aborted,
         1.45,
         4},
        {"receive times out on a silent peer",
         platoonCall(silent.port(), milliseconds(400)),
         boost::asio::error::operation_aborted,
         0.35,
         3},
        {"peer closes after 5 of 9 bytes",
         [&](networking::Networking& net) {
             // Five bytes are fewer than a full response, so the client's read meets the close
             // before it is complete.
             eofPeer->emplace(5);
             Client client(net);
             return callAndWait(
                 client, "127.0.0.1", (*eofPeer)->port(), Message::followerRequest(2), seconds(5));
         },
         boost::asio::error::eof,
         0,
         2.5},
        {"unresolvable host", platoonCall(silent.port(), seconds(5), unresolvable), error_code(), 0, 2.5},
        {"budget of zero",
         platoonCall(silent.port(), seconds(0)),
         boost::asio::error::operation_aborted,
         0,
         1},
        {"negative budget",
         platoonCall(silent.port(), seconds(-1)),
         boost::asio::error::operation_aborted,
         0,
         1},
        {"response refused by its message type",
         [&](networking::Networking& net) {
             // The answer arrives whole, but 7 is not 42, so the StrictMessage constructor throws
             // and the handler is expected to get protocol_error.
             eofPeer->emplace(Message::WIRE_SIZE); // answers platoon 7
             networking::service::Client<StrictService> client(net);
             return callAndWait(
                 client, "127.0.0.1", (*eofPeer)->port(), Message::followerRequest(2), seconds(5));
         },
         boost::system::errc::make_error_code(boost::system::errc::protocol_error),
         0,
         2.5},
    };

    // One Networking serves all the cases in turn, so each case also shows that the failure before
    // it left the loop usable.
    networking::Networking net;
    const auto loopThread = loopThreadOf(net);
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto start = Clock::now();
        const auto outcome = testCase.call(net);
        const auto elapsed = secondsSince(start);
        // A default error_code converts to false, which selects the looser check that some error
        // was reported.
        if (testCase.expected) {
            EXPECT_EQ(outcome.error, testCase.expected) << outcome.error.message();
        } else {
            EXPECT_TRUE(outcome.error);
        }
        EXPECT_EQ(outcome.thread, loopThread);
        EXPECT_GE(elapsed, testCase.atLeastSeconds);
        EXPECT_LE(elapsed, testCase.atMostSeconds);
        // Joins the thread of a peer that the case created; does nothing when there is none.
        eofPeer->reset();
    }
    // Neither the host that did not resolve nor the budgets of zero or less
    // connected; the one receive timeout did.
    auto first = silent.accept(100ms);
    auto second = silent.accept(100ms);
    // Five cases aim at this listener's port. Two of them connect, the stalled send and the
    // receive timeout, so a third connection could only come from the unresolvable host or from a
    // budget of 0 or -1 s.
    auto third = silent.accept(100ms);
    EXPECT_TRUE(first.valid());
    EXPECT_TRUE(second.valid());
    EXPECT_FALSE(third.valid()) << "a call without a budget or an address connected";
}

// --- Many calls at once -----------------------------------------------------

struct LoadCase
{
    const char* name;
    int threads;
    int callsPerThread;
};

class AsyncClientLoadTest : public ::testing::TestWithParam<LoadCase>
{};

// Gives each call its own vehicle id and checks that the answer carries that id and its matching
// platoon, so a response delivered to the wrong call is noticed.
TEST_P(AsyncClientLoadTest, EveryCallInFlightGetsItsOwnAnswer)
{
    const auto& load = GetParam();
    AnsweringServer server;
    networking::Networking net;
    Client client(net);
    const auto loopThread = loopThreadOf(net);
    const int total = load.threads * load.callsPerThread;

    // Guards answered, wrong, failed and offLoop. The handlers should share one thread, but the
    // test checks that through offLoop instead of relying on it.
    std::mutex mutex;
    // One slot per vehicle id; a slot must end at exactly 1, so both a missing and a repeated
    // answer show up.
    std::vector<int> answered(static_cast<std::size_t>(total), 0);
    int wrong = 0;
    int failed = 0;
    int offLoop = 0;
    std::promise<void> allDone;
    // Starts at the full total, not counted up as calls begin, so it cannot reach zero while
    // callers are still starting calls.
    std::atomic<int> remaining{total};

    std::vector<std::thread> callers;
    for (int t = 0; t < load.threads; ++t) {
        // Copies t, because the loop goes on changing it while the new thread runs.
        callers.emplace_back([&, t] {
            for (int i = 0; i < load.callsPerThread; ++i) {
                // Gives each thread its own block of ids: with 75 calls per thread, t = 2 and i =
                // 10 give 160, and four threads cover 0 to 299 without overlap.
                const auto vehicle = static_cast<protocol::VehicleId>(t * load.callsPerThread + i);
                client.asyncCall("127.0.0.1",
                                 server.port(),
                                 Message::followerRequest(vehicle),
                                 seconds(60),
                                 [&, vehicle](const error_code& error, const Message& response) {
                                     {
                                         // The inner block releases the mutex before the countdown
                                         // below, so the test thread is not woken while a handler
                                         // still holds the lock it needs next.
                                         std::lock_guard<std::mutex> lock(mutex);
                                         offLoop += std::this_thread::get_id() == loopThread ? 0 : 1;
                                         if (error) {
                                             ++failed;
                                         } else if (response.getVehicleId() != vehicle ||
                                                    response.getPlatoonId() != platoonOf(vehicle)) {
                                             ++wrong;
                                         } else {
                                             ++answered[vehicle];
                                         }
                                     }
                                     // The atomic decrement returns the new value, so exactly one
                                     // handler sees zero; a second set_value would throw.
                                     if (--remaining == 0) {
                                         allDone.set_value();
                                     }
                                 });
            }
        });
    }
    // Joining only means that the calls have been started; their answers may still be outstanding.
    for (auto& caller : callers) {
        caller.join();
    }
    // Longer than the 60 s budget of the calls, so calls that time out are counted in failed
    // instead of ending the test here.
    ASSERT_EQ(allDone.get_future().wait_for(90s), std::future_status::ready);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(offLoop, 0);
    EXPECT_EQ(std::count(answered.begin(), answered.end(), 1), total) << "a call was answered twice or never";
}

INSTANTIATE_TEST_SUITE_P(Loads,
                         AsyncClientLoadTest,
                         ::testing::Values(LoadCase{"OneThread300", 1, 300},
                                           LoadCase{"FourThreads4x75", 4, 75}),
                         [](const ::testing::TestParamInfo<LoadCase>& info) {
                             // The name becomes part of the test's name, so it may hold only
                             // letters, digits and underscores.
                             return std::string(info.param.name);
                         });

// --- Tokens and threads ------------------------------------------------------

TEST(AsyncClientTest, FutureAndIteratorFormCarryTheResponse)
{
    AnsweringServer server;
    networking::Networking net;
    Client client(net);
    Client::Resolver resolver(net.getIoService());
    // Resolves on the test thread to obtain an iterator for the overload that takes endpoints
    // instead of host and port.
    const auto endpoints = resolver.resolve("127.0.0.1", std::to_string(server.port()));

    auto byHost = client.asyncCall(
        "127.0.0.1", server.port(), Message::followerRequest(5), seconds(10), boost::asio::use_future);
    auto byIterator = client.asyncCall(
        endpoints.begin(), Message::followerRequest(6), seconds(10), boost::asio::use_future);
    // With use_future a failed call makes get() throw, so reaching the comparison already shows
    // success. The ids 5 and 6 differ so that swapped responses would be noticed.
    EXPECT_EQ(byHost.get().getPlatoonId(), platoonOf(5));
    EXPECT_EQ(byIterator.get().getPlatoonId(), platoonOf(6));

    const RefusingPort closed;
    auto refused = client.asyncCall(
        "127.0.0.1", closed.port(), Message::followerRequest(7), seconds(10), boost::asio::use_future);
    // Let the loop thread finish with the handler (and its reference to the
    // exception) before this thread takes the exception: ThreadSanitizer does
    // not see the reference count that the C++ runtime keeps on exceptions.
    refused.wait();
    // Serves purely as a barrier: the posted function runs after the handler ahead of it has
    // returned, so the id is ignored.
    loopThreadOf(net);
    try {
        refused.get();
        ADD_FAILURE() << "a call to a closed port returned a response";
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code(), boost::asio::error::connection_refused);
    }
}

// Makes the call from a function that occupies the loop thread. A handler run inside asyncCall
// would read returned as false; one queued for later can only run after the posted function has
// set it to true and ended.
TEST(AsyncClientTest, HandlerNeverRunsInsideAsyncCallEvenOnTheLoopThread)
{
    networking::Networking net;
    Client client(net);
    std::promise<bool> returnedFirst;
    bool returned = false; // only the loop thread touches it
    boost::asio::post(net.getIoService(), [&] {
        // The quickest outcome there is: no budget, no connection.
        client.asyncCall("127.0.0.1",
                         1,
                         Message::followerRequest(1),
                         seconds(0),
                         [&returned, &returnedFirst](const error_code& error, const Message&) {
                             EXPECT_EQ(error, boost::asio::error::operation_aborted);
                             returnedFirst.set_value(returned);
                         });
        returned = true;
    });
    auto result = returnedFirst.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(result.get());
}

// The second call is the real check: it can complete only if the loop survived the exception from
// the first handler.
TEST(AsyncClientTest, AThrowingHandlerLeavesTheLoopRunning)
{
    AnsweringServer server;
    networking::Networking net;
    Client client(net);
    std::promise<void> threw;
    client.asyncCall("127.0.0.1",
                     server.port(),
                     Message::followerRequest(4),
                     seconds(10),
                     [&threw](const error_code&, const Message&) {
                         // Must precede the throw, since nothing after it in the handler would
                         // run.
                         threw.set_value();
                         throw std::runtime_error("a faulty handler");
                     });
    ASSERT_EQ(threw.get_future().wait_for(10s), std::future_status::ready);
    auto next = client.asyncCall(
        "127.0.0.1", server.port(), Message::followerRequest(5), seconds(10), boost::asio::use_future);
    // A bounded wait before get(), which would block forever if the loop had stopped.
    ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(next.get().getPlatoonId(), platoonOf(5));
}

#if BOOST_VERSION >= 107700
TEST(AsyncClientTest, CancellationEndsTheCallAndClosesItsSocket)
{
    RawListener silent;
    networking::Networking net;
    Client client(net);
    boost::asio::cancellation_signal signal;
    std::promise<error_code> outcome;

    const auto start = Clock::now();
    client.asyncCall(
        "127.0.0.1",
        silent.port(),
        Message::followerRequest(3),
        seconds(60),
        boost::asio::bind_cancellation_slot(signal.slot(), [&](const error_code& error, const Message&) {
            outcome.set_value(error);
        }));
    auto connection = silent.accept();
    ASSERT_TRUE(connection.valid());
    // Receiving the whole request shows that the call has passed connecting and sending, so the
    // signal arrives while it waits for the response.
    EXPECT_EQ(receiveUpTo(connection.get(), Message::WIRE_SIZE).size(), Message::WIRE_SIZE);
    // The signal is emitted on the loop thread, like every step of the call.
    boost::asio::post(net.getIoService(), [&signal] {
        // Composed Asio operations enable only terminal cancellation by default; a weaker type
        // could be filtered out.
        signal.emit(boost::asio::cancellation_type::terminal);
    });
    auto result = outcome.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), boost::asio::error::operation_aborted);
    // Far below the 60 s budget, so the timeout, which reports the same error code, cannot have
    // ended the call.
    EXPECT_LT(secondsSince(start), 10);
    // The connection on the peer's side is still open here, so the close must come from the
    // client.
    EXPECT_TRUE(peerClosed(connection.get(), 5000ms));
}
#endif

#if BOOST_VERSION >= 108000
TEST(AsyncClientTest, DeferredCallStartsWhenLaunched)
{
    AnsweringServer server;
    networking::Networking net;
    Client client(net);
    // With deferred, asyncCall returns the operation as an object instead of starting it.
    auto operation = client.asyncCall(
        "127.0.0.1", server.port(), Message::followerRequest(9), seconds(10), boost::asio::deferred);
    std::promise<Outcome> outcome;
    // Supplying the handler launches the operation, and the move lets it be consumed, as it is run
    // once.
    std::move(operation)([&outcome](const error_code& error, const Message& response) {
        outcome.set_value(Outcome{error, response, std::this_thread::get_id()});
    });
    auto result = outcome.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    const auto got = result.get();
    EXPECT_FALSE(got.error);
    EXPECT_EQ(got.response.getPlatoonId(), platoonOf(9));
}
#endif

// --- Teardown -----------------------------------------------------------------

TEST(AsyncClientTest, DestroyedNetworkingDropsPendingHandlersUnrun)
{
    RawListener silent;
    FullListener full;
    const std::string unresolvable = std::string(64, 'a') + ".invalid";
    // Held by pointer so that the test can destroy it at a chosen moment, while the peers, the
    // client and the futures still exist.
    auto net = std::make_unique<networking::Networking>();
    Client client(*net);

    // Its use count reveals leaked handlers: each callback holds a copy, and only this one may
    // remain once they are destroyed.
    auto token = std::make_shared<int>(0); // held by every callback
    std::atomic<int> ran{0};
    std::vector<std::future<Message>> futures;
    for (int i = 0; i < 20; ++i) {
        // Even calls go to the peer that connects but never answers, odd ones to the peer whose
        // full queue keeps them connecting.
        const uint16_t port = i % 2 == 0 ? silent.port() : full.port();
        futures.push_back(client.asyncCall(
            "127.0.0.1", port, Message::followerRequest(1), seconds(60), boost::asio::use_future));
        // For i = 0, 5, 10 and 15 the host cannot resolve, so these four callbacks may run early
        // and are not counted; the other sixteen must not run at all.
        client.asyncCall(i % 5 == 0 ? unresolvable : "127.0.0.1",
                         port,
                         Message::followerRequest(2),
                         seconds(60),
                         [token, &ran, mayFail = i % 5 == 0](const error_code&, const Message&) {
                             // Only a resolver's early failure may come through before the end.
                             if (!mayFail) {
                                 ++ran;
                             }
                         });
    }
    // Some are connected and waiting, some still connecting, some queued.
    std::this_thread::sleep_for(100ms);
    // Destroys the pending handlers without calling them, which releases their tokens and their
    // promises.
    net.reset();

    EXPECT_EQ(ran.load(), 0) << "a call completed against peers that never answer";
    EXPECT_EQ(token.use_count(), 1) << "a handler outlived its Networking";
    for (auto& future : futures) {
        try {
            future.get();
            ADD_FAILURE() << "a pending call produced a response";
        } catch (const std::future_error& error) {
            // Destroying an unfulfilled promise stores broken_promise in its future, which is the
            // sign that the handler was dropped and not called.
            EXPECT_EQ(error.code(), std::future_errc::broken_promise);
        } catch (const boost::system::system_error& error) {
            // An error delivered through the handler would arrive as a system_error, meaning that
            // the call was completed instead of dropped.
            ADD_FAILURE() << "a pending call completed: " << error.what();
        }
    }
}

} // namespace
