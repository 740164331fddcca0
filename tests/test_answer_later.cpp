// Request callbacks that answer later through a Responder: the answer from
// another thread, a failure with a code, a responder dropped, the handler
// timeout, answers given twice, many exchanges waiting at once and answered
// out of order, the server stopped or its Networking destroyed with
// responders out, and a proxy that calls another server without blocking.
// Both ways of serving, plaintext and TLS.
#include <networking/ServiceServer.hpp>

#include "ServerModes.hpp"
#include "TestSupport.hpp"
#include "TlsServiceSupport.hpp"

#include <networking/Networking.hpp>
#include <networking/ServiceClient.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
namespace pt = boost::posix_time;
using Responder = Server::Responder;

// Exceeds the finite handler timeouts that tests here set themselves (2 ms, 300 ms and 15 s), so
// in those tests the server settles an exchange before its caller gives up.
const pt::time_duration CALL_BUDGET = pt::seconds(20);

/// How a case serves: one exchange at a time or overlapping, plaintext or TLS.
struct Serving
{
    // Supplies the limit on overlapping exchanges, which LaterServer copies into its options, and
    // a name for the test's label.
    ServerMode mode;
    bool tls;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the same namespace as Serving. Without it a failure would show the parameter as raw bytes.
void PrintTo(const Serving& serving, std::ostream* out)
{
    *out << serving.mode.name << (serving.tls ? " TLS" : " plaintext");
}

// Builds the suffix of each test's name. GoogleTest takes only letters, digits and underscores
// there and wants the names distinct, hence "Tls" and "Plain" with no space, unlike the text
// PrintTo writes.
std::string servingName(const ::testing::TestParamInfo<Serving>& info)
{
    return std::string(info.param.mode.name) + (info.param.tls ? "Tls" : "Plain");
}

/// Requests and their responders, as the callback handed them over.
class HeldAnswers
{
public:
    // Called from the server's callback. It stores the responder and returns without waiting,
    // which leaves the exchange open: destroying an unanswered responder would end that exchange
    // with operation_aborted.
    void hold(const Message& request, Responder responder)
    {
        std::lock_guard<std::mutex> lock(mutex);
        held.push_back({request, std::move(responder)});
        changed.notify_all();
    }

    /// Waits (up to 20 s) until `count` are held, and takes them.
    std::vector<std::pair<Message, Responder>> take(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The result of the wait is ignored, so after 20 s this goes on with fewer than `count`;
        // callers therefore assert the size they get. With a count of 0 the condition holds at
        // once, which makes take(0) a look at what has arrived so far. Whatever is held is handed
        // over, even if that is more than `count`.
        changed.wait_for(lock, 20s, [&] {
            return held.size() >= count;
        });
        std::vector<std::pair<Message, Responder>> taken;
        for (auto& entry : held) {
            taken.push_back(std::move(entry));
        }
        // What is left in the vector are moved-from entries. They have to go, or the next take()
        // would count them as new requests.
        held.clear();
        return taken;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<Message, Responder>> held;
};

/// A server whose callback answers later, as `answer` does with each request,
/// on a Networking of its own; records its reports.
class LaterServer
{
public:
    using Answer = std::function<void(const Message&, Responder)>;

    // Takes the options by value and overwrites the concurrency limit with that of the mode, so a
    // test's own setting of that one field has no effect. The TLS context is replaced only when
    // the case asks for TLS. Other fields, such as the handler timeout, pass through as the test
    // set them.
    LaterServer(const Serving& serving, Answer answer, Server::Options options = {})
        : net(std::make_unique<networking::Networking>())
    {
        options.maxConcurrentExchanges = serving.mode.maxConcurrentExchanges;
        if (serving.tls) {
            options.tls = tls::ServerContext::create(serverUsing(certificates().server));
        }
        server = Server::create(*net, options);
        // Port 0 lets the system pick a free port, which is read back below. Both callbacks
        // capture `this`, so the object must stay at its address while the loop can still call
        // them.
        server->advertiseService(
            "127.0.0.1",
            0,
            [this, answer = std::move(answer)](const Server::Peer& peer, const Message& request, Responder responder) {
                // The peer is recorded before `answer` runs, because a test may be released by the
                // responder and look at the record straight away.
                record.peer(peer);
                answer(request, std::move(responder));
            },
            [this](const boost::system::system_error& error) {
                record.report(error);
            });
        // Kept as a copy, so tests can still call the server after they have released their handle
        // to it.
        port = server->localEndpoint().port();
    }

    // Stops accepting, gives up the handle, then ends the loop, in that order. Tests may already
    // have reset `server`, hence the check; resetting an empty `net` does nothing.
    ~LaterServer()
    {
        if (server) {
            server->stop();
        }
        server.reset();
        net.reset(); // joins the loop thread: no report comes after this
    }

    // The callbacks hold a pointer to this object, so a copy would report into the original's
    // record. Declaring these also keeps the compiler from generating moves.
    LaterServer(const LaterServer&) = delete;
    LaterServer& operator=(const LaterServer&) = delete;

    /// The reports, once `count` have come (waiting up to 20 s).
    std::vector<ServerRecord::Report> reportsOnce(std::size_t count) const
    {
        // Whether the wait succeeded is not passed on: after 20 s the list may be shorter than
        // `count`, and it may also be longer if extra reports came. Callers compare the exact size
        // to catch both.
        eventually(
            [&] {
                return record.reports().size() >= count;
            },
            20s);
        return record.reports();
    }

    /// True once no exchange is in progress (waiting up to 20 s).
    bool idle() const
    {
        // Reads through `server`, so it must not be called once a test has reset that handle.
        return eventually(
            [&] {
                return server->statistics().inProgress == 0;
            },
            20s);
    }

    ServerRecord record; // first in, last out: the loop reports into it until the Networking goes
    std::unique_ptr<networking::Networking> net;
    Server::Ptr server;
    std::uint16_t port = 0;
};

class AnswerLater : public ::testing::TestWithParam<Serving>
{
protected:
    // A null context makes the client speak plaintext, so one test body covers both kinds of
    // serving.
    std::shared_ptr<const tls::ClientContext> clientContext() const
    {
        return GetParam().tls ? goodClientContext() : nullptr;
    }

    /// A call of `vehicle` on a thread of its own.
    std::future<CallOutcome> callSoon(TestClient& client, std::uint16_t port, std::uint32_t vehicle)
    {
        // launch::async forces a real thread; a deferred call would not start until get(), and a
        // test waiting in take() would see no request. The client is captured by reference and has
        // to outlive the future, whose destructor waits for the call to end.
        return std::async(std::launch::async, [&client, port, vehicle] {
            return client.call(ClientPath::blocking, port, vehicle, CALL_BUDGET);
        });
    }
};

// Follows one answer from callback to caller: the request is held, the loop and the caller are
// checked while it waits, then another thread responds.
TEST_P(AnswerLater, RespondsFromAnotherThread)
{
    // The order of these locals matters when an assertion returns early. They are destroyed in
    // reverse, so `taken` drops its responders first, which ends the exchanges; then the future
    // waits for its call, then the client and the server go, and last `held`, which the callback
    // refers to. The tests below that hold answers declare them in the same order.
    HeldAnswers held;
    LaterServer server(GetParam(), [&](const Message& request, Responder responder) {
        held.hold(request, std::move(responder));
    });
    TestClient client(clientContext());
    auto call = callSoon(client, server.port, 3);

    auto taken = held.take(1);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_TRUE(taken[0].second.active());
    // The loop is free while the answer is out: a handler posted to it runs.
    std::promise<void> ran;
    boost::asio::post(server.net->getIoService(), [&ran] {
        ran.set_value();
    });
    EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
    // Absence can only be shown by waiting a while. A slow machine makes this check weaker but
    // cannot make it fail.
    EXPECT_EQ(call.wait_for(100ms), std::future_status::timeout) << "answered before the responder responded";

    std::thread answering([&] {
        // The first respond() returns true and uses the responder up, so active() is false
        // straight after, without waiting for the response to be written.
        EXPECT_TRUE(taken[0].second.respond(answerFor(taken[0].first)));
        EXPECT_FALSE(taken[0].second.active());
    });
    answering.join();

    const auto outcome = call.get();
    ASSERT_TRUE(outcome.response) << outcome;
    // The expected platoon is worked out from a fresh request for the same vehicle, so the test
    // holds no number of its own that could drift from answerFor().
    EXPECT_EQ(outcome.response->getPlatoonId(), answerFor(Message::followerRequest(3)).getPlatoonId());
    // Has to come before the statistics are read: the caller may have its response before the
    // server has counted the exchange.
    EXPECT_TRUE(server.idle());
    const auto statistics = server.server->statistics();
    EXPECT_EQ(statistics.answered, 1u);
    EXPECT_EQ(statistics.failed, 0u);
    EXPECT_TRUE(server.record.reports().empty());
}

/// What a responder does, and what the server then reports.
struct Ending
{
    const char* name;
    std::function<void(Responder&)> act; // called from another thread
    // The code expected in the server's single report, compared after the call has failed.
    boost::system::error_code reported;
};

// Runs two ways of ending an exchange without a response, an explicit failure and a dropped
// responder. In both the caller gets no response, and the server counts one failure and reports it
// once.
TEST_P(AnswerLater, EndsWithoutAResponseReportedOnce)
{
    const std::vector<Ending> endings{
        {"fail",
         [](Responder& responder) {
             EXPECT_TRUE(responder.fail(boost::system::errc::make_error_code(boost::system::errc::permission_denied)));
             // The failure has already settled the exchange, so a response offered afterwards is
             // refused with false rather than sent.
             EXPECT_FALSE(responder.respond(Message::rejectResponse(0)));
         },
         boost::system::errc::make_error_code(boost::system::errc::permission_denied)},
        {"dropped",
         [](Responder& responder) {
             // Moves the responder into a local whose destructor ends the exchange when the lambda
             // returns, on this thread and not on the loop. The check below runs while `gone` is
             // still alive, so it shows the effect of the move alone.
             Responder gone(std::move(responder));
             EXPECT_FALSE(responder.active()); // moved from
         },
         boost::asio::error::operation_aborted},
    };
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.name);
        // Each ending gets a server of its own, so the counts of one below are not mixed with
        // those of the ending before.
        HeldAnswers held;
        LaterServer server(GetParam(), [&](const Message& request, Responder responder) {
            held.hold(request, std::move(responder));
        });
        TestClient client(clientContext());
        auto call = callSoon(client, server.port, 5);
        auto taken = held.take(1);
        ASSERT_EQ(taken.size(), 1u);
        std::thread acting([&] {
            ending.act(taken[0].second);
        });
        // Once joined, the exchange has been settled, and the call can be collected without
        // anything more from the test.
        acting.join();

        const auto outcome = call.get();
        EXPECT_FALSE(outcome.response) << outcome;
        const auto reports = server.reportsOnce(1);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].code, ending.reported) << reports[0].what;
        EXPECT_TRUE(server.idle());
        // Leaves time for a second report to show up; the check before it would pass as soon as
        // the first had come.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(server.record.reports().size(), 1u);
        const auto statistics = server.server->statistics();
        EXPECT_EQ(statistics.failed, 1u);
        EXPECT_EQ(statistics.answered, 0u);
    }
}

// Here the exchange ends on the loop, from within the callback, instead of from another thread as
// in the test above.
TEST_P(AnswerLater, ResponderDroppedInsideTheCallback)
{
    // The unnamed responder is a by-value parameter, destroyed unanswered as the callback is left.
    // That counts as a drop and is reported as operation_aborted.
    LaterServer server(GetParam(), [](const Message&, Responder) {});
    TestClient client(clientContext());
    // Called directly on the test's thread, since nothing further has to be done for the exchange
    // to end.
    const auto outcome = client.call(ClientPath::blocking, server.port, 6, CALL_BUDGET);
    EXPECT_FALSE(outcome.response) << outcome;
    const auto reports = server.reportsOnce(1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, boost::asio::error::operation_aborted) << reports[0].what;
}

// The test keeps the responder alive past the handler timeout, so the server has to end the
// exchange by itself, and the late responder must find that out.
TEST_P(AnswerLater, HandlerTimeoutPassesThenALateRespondIsRefused)
{
    HeldAnswers held;
    Server::Options options;
    options.handlerTimeout = pt::milliseconds(300);
    LaterServer server(
        GetParam(),
        [&](const Message& request, Responder responder) {
            held.hold(request, std::move(responder));
        },
        options);
    TestClient client(clientContext());
    auto call = callSoon(client, server.port, 7);
    auto taken = held.take(1);
    ASSERT_EQ(taken.size(), 1u);

    // Returns without the test answering: the 300 ms timeout ends the exchange long before the 20
    // s call budget.
    const auto outcome = call.get();
    EXPECT_FALSE(outcome.response) << outcome;
    const auto reports = server.reportsOnce(1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, boost::asio::error::timed_out) << reports[0].what;
    // rfind() with position 0 matches only at the start, so this asks for a prefix and leaves open
    // whatever text follows it.
    EXPECT_EQ(reports[0].what.rfind("answer timed out after 300 ms", 0), 0u) << reports[0].what;
    // Holding a responder does not keep it active. After the timeout both ways of ending the
    // exchange return false, and neither adds a report or a second failure, as the counts below
    // confirm.
    EXPECT_FALSE(taken[0].second.active());
    EXPECT_FALSE(taken[0].second.respond(answerFor(taken[0].first)));
    EXPECT_FALSE(taken[0].second.fail(boost::asio::error::connection_reset));
    EXPECT_TRUE(server.idle());
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server.record.reports().size(), 1u);
    EXPECT_EQ(server.server->statistics().failed, 1u);
}

TEST_P(AnswerLater, AnswerAndHandlerTimeoutRaceOneOutcomeEach)
{
    // Answers that come around the handler timeout: respond() says true
    // exactly for the exchanges whose callers get the response, and every
    // other one is reported once, as timed out.
    const int exchanges = GetParam().tls ? 40 : 150;
    Server::Options options;
    // Sits in the middle of the delays drawn below, so that answers fall on both sides of it.
    options.handlerTimeout = pt::milliseconds(2);
    std::atomic<int> accepted{0};
    std::atomic<int> refused{0};
    std::mutex answeringMutex;
    std::vector<std::thread> answering;
    // A fixed seed gives the same sequence of delays in each run, though thread scheduling still
    // decides the close races.
    std::mt19937 delays(27);
    LaterServer server(
        GetParam(),
        [&](const Message& request, Responder responder) {
            // The callback adds threads from the loop while the test's own thread joins them
            // later, so both go through this mutex.
            std::lock_guard<std::mutex> lock(answeringMutex);
            // Gives 0 to 3999 microseconds, about 2 ms on average. A delay of 500 would normally
            // beat the 2 ms timeout and one of 3500 would normally lose; those near 2000 are the
            // real race.
            const auto delay = std::chrono::microseconds(delays() % 4000);
            // The request is copied because the callback's reference ends before the thread has
            // slept. The responder is moved in, and `mutable` keeps it from being const inside the
            // lambda.
            answering.emplace_back([&, request, delay, responder = std::move(responder)]() mutable {
                std::this_thread::sleep_for(delay);
                // The return value alone decides which count goes up; it is compared later with
                // what the callers actually saw.
                if (responder.respond(answerFor(request))) {
                    ++accepted;
                } else {
                    ++refused;
                }
            });
        },
        options);
    TestClient client(clientContext());
    int answered = 0;
    for (int i = 0; i < exchanges; ++i) {
        const auto vehicle = static_cast<std::uint32_t>(i + 1);
        const auto outcome = client.call(ClientPath::blocking, server.port, vehicle, CALL_BUDGET);
        if (outcome.response) {
            EXPECT_EQ(outcome.response->getPlatoonId(), answerFor(Message::followerRequest(vehicle)).getPlatoonId());
            ++answered;
        }
    }
    {
        // A call that timed out returns while its thread may still be asleep, so the counts are
        // final only after these joins. The calls have returned by now, so the callback adds no
        // more threads.
        std::lock_guard<std::mutex> lock(answeringMutex);
        for (auto& thread : answering) {
            thread.join();
        }
    }
    EXPECT_TRUE(server.idle());
    // Taking the 150 plaintext exchanges: if 80 answers are accepted, 70 are refused, 80 callers
    // have a response, and the server shows 80 answered, 70 failed and 70 reports. An exchange
    // counted on both sides, or on neither, breaks one of these equalities.
    EXPECT_EQ(accepted.load() + refused.load(), exchanges);
    EXPECT_EQ(accepted.load(), answered);
    const auto statistics = server.server->statistics();
    EXPECT_EQ(statistics.answered, static_cast<std::uint64_t>(answered));
    EXPECT_EQ(statistics.failed, static_cast<std::uint64_t>(refused.load()));
    const auto reports = server.reportsOnce(static_cast<std::size_t>(refused.load()));
    EXPECT_EQ(reports.size(), static_cast<std::size_t>(refused.load()));
    for (const auto& report : reports) {
        EXPECT_EQ(report.code, boost::asio::error::timed_out) << report.what;
    }
}

// Tries a response, a second response and a failure on one responder, and checks that the first
// alone has an effect.
TEST_P(AnswerLater, OnlyTheFirstAnswerCounts)
{
    HeldAnswers held;
    LaterServer server(GetParam(), [&](const Message& request, Responder responder) {
        held.hold(request, std::move(responder));
    });
    TestClient client(clientContext());
    auto call = callSoon(client, server.port, 8);
    auto taken = held.take(1);
    ASSERT_EQ(taken.size(), 1u);
    std::thread answering([&] {
        EXPECT_TRUE(taken[0].second.respond(answerFor(taken[0].first)));
        // This rejection differs from the first answer, so had it replaced that one, the platoon
        // check below would show it.
        EXPECT_FALSE(taken[0].second.respond(Message::rejectResponse(8)));
        EXPECT_FALSE(taken[0].second.fail(boost::asio::error::connection_reset));
    });
    answering.join();
    const auto outcome = call.get();
    ASSERT_TRUE(outcome.response) << outcome;
    EXPECT_EQ(outcome.response->getPlatoonId(), answerFor(Message::followerRequest(8)).getPlatoonId());
    EXPECT_TRUE(server.idle());
    // Refused second answers are told to whoever gave them by the return value and do not reach
    // the error callback.
    EXPECT_TRUE(server.record.reports().empty());
}

// Vehicles 1 to 10 alternate between the two ways, so five are answered on the loop inside the
// callback and five on threads, through the same server.
TEST_P(AnswerLater, AnswersAtOnceAndLaterInOneServer)
{
    // Even vehicles are answered inside the callback, odd ones from a thread.
    std::vector<std::thread> answering;
    std::mutex answeringMutex;
    LaterServer server(GetParam(), [&](const Message& request, Responder responder) {
        if (request.getVehicleId() % 2 == 0) {
            EXPECT_TRUE(responder.respond(answerFor(request)));
            // The used-up responder is destroyed on return. Because it was answered, this is no
            // drop, and the empty list of reports at the end confirms it.
            return;
        }
        std::lock_guard<std::mutex> lock(answeringMutex);
        answering.emplace_back([request, responder = std::move(responder)]() mutable {
            // Gives the callback time to return first, so that the answer normally arrives while
            // the loop is waiting.
            std::this_thread::sleep_for(5ms);
            EXPECT_TRUE(responder.respond(answerFor(request)));
        });
    });
    TestClient client(clientContext());
    for (std::uint32_t vehicle = 1; vehicle <= 10; ++vehicle) {
        const auto outcome = client.call(ClientPath::blocking, server.port, vehicle, CALL_BUDGET);
        ASSERT_TRUE(outcome.response) << vehicle << ": " << outcome;
        EXPECT_EQ(outcome.response->getPlatoonId(), answerFor(Message::followerRequest(vehicle)).getPlatoonId());
    }
    {
        // Needed even though the answers have arrived: destroying a std::thread that is still
        // joinable terminates the program.
        std::lock_guard<std::mutex> lock(answeringMutex);
        for (auto& thread : answering) {
            thread.join();
        }
    }
    EXPECT_TRUE(server.idle());
    EXPECT_EQ(server.server->statistics().answered, 10u);
    EXPECT_TRUE(server.record.reports().empty());
}

// Stopping ends accepting, not the exchange whose answer is still out: that one goes on counting
// as in progress and its caller still gets the response.
TEST_P(AnswerLater, StoppedWithAResponderOutStillAnswers)
{
    HeldAnswers held;
    LaterServer server(GetParam(), [&](const Message& request, Responder responder) {
        held.hold(request, std::move(responder));
    });
    TestClient client(clientContext());
    auto call = callSoon(client, server.port, 9);
    auto taken = held.take(1);
    ASSERT_EQ(taken.size(), 1u);
    server.server->stop();
    EXPECT_EQ(server.server->statistics().inProgress, 1u);
    EXPECT_TRUE(taken[0].second.respond(answerFor(taken[0].first)));
    const auto outcome = call.get();
    ASSERT_TRUE(outcome.response) << outcome;
    EXPECT_TRUE(server.idle());
}

// Checks what keeps a server alive once the test has let go of it: the waiting exchange in both
// rounds, and in the second round also the serving itself.
TEST_P(AnswerLater, LastHandleReleasedWithAResponderOutStillAnswers)
{
    for (const bool stoppedFirst : {true, false}) {
        SCOPED_TRACE(stoppedFirst ? "stopped, then released" : "released while serving");
        HeldAnswers held;
        LaterServer server(GetParam(), [&](const Message& request, Responder responder) {
            held.hold(request, std::move(responder));
        });
        TestClient client(clientContext());
        auto call = callSoon(client, server.port, 10);
        auto taken = held.take(1);
        ASSERT_EQ(taken.size(), 1u);
        // A weak handle observes the server's lifetime without prolonging it.
        std::weak_ptr<Server> gone = server.server;
        if (stoppedFirst) {
            server.server->stop();
        }
        // Gives up the test's only owning handle. From here `server.server` is null, so neither
        // idle() nor the statistics may be used; `server.port` still holds its value.
        server.server.reset();
        EXPECT_FALSE(gone.expired()) << "the waiting exchange holds its server";
        EXPECT_TRUE(taken[0].second.respond(answerFor(taken[0].first)));
        const auto outcome = call.get();
        ASSERT_TRUE(outcome.response) << outcome;
        if (stoppedFirst) {
            // After stop() the exchange was the last holder. The server goes once that has
            // finished, which may be a little after the caller has the response, hence the wait.
            EXPECT_TRUE(eventually(
                [&] {
                    return gone.expired();
                },
                20s));
        } else {
            // Still serving, as a served server whose handle went is (until its Networking goes).
            auto next = callSoon(client, server.port, 11);
            // The request reaches the same callback and the same `held`, which shows that a server
            // without a handle still accepts and serves.
            auto nextTaken = held.take(1);
            EXPECT_EQ(nextTaken.size(), 1u);
            EXPECT_FALSE(gone.expired());
            nextTaken.clear(); // dropped: that exchange fails, and the call with it
            EXPECT_FALSE(next.get().response);
        }
    }
}

// Drains twice around one waiting exchange: a short drain that runs out of time and returns false,
// then one that returns true because the answer comes meanwhile.
TEST_P(AnswerLater, DrainWaitsForAWaitingExchange)
{
    HeldAnswers held;
    Server::Options options;
    // With no limit on the handler, only the responder can end the exchange, so a drain that
    // succeeds must be due to the answer.
    options.handlerTimeout = pt::pos_infin;
    LaterServer server(
        GetParam(),
        [&](const Message& request, Responder responder) {
            held.hold(request, std::move(responder));
        },
        options);
    TestClient client(clientContext());
    auto call = callSoon(client, server.port, 11);
    auto taken = held.take(1);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_FALSE(server.server->drain(pt::milliseconds(200))) << "drained with an answer still out";
    std::thread answering([&] {
        // Lets the second drain() begin waiting first, so that it is normally woken by the end of
        // the exchange instead of finding it already over.
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(taken[0].second.respond(answerFor(taken[0].first)));
    });
    EXPECT_TRUE(server.server->drain(pt::seconds(20)));
    answering.join();
    const auto outcome = call.get();
    ASSERT_TRUE(outcome.response) << outcome;
}

// The responders outlive the server's handle and its loop. They must then act as inactive and
// refuse answers, and the callers must get an end to their calls instead of hanging.
TEST_P(AnswerLater, NetworkingDestroyedWithRespondersOut)
{
    HeldAnswers held;
    LaterServer server(GetParam(), [&](const Message& request, Responder responder) {
        held.hold(request, std::move(responder));
    });
    std::vector<std::unique_ptr<TestClient>> clients;
    std::vector<std::future<CallOutcome>> calls;
    // A server of one exchange at a time hands over one request until that is answered, so waiting
    // for four there would run into the limit of take(). The other mode has to allow at least
    // four.
    const std::size_t waiting = GetParam().mode.concurrent() ? 4 : 1;
    for (std::size_t i = 0; i < waiting; ++i) {
        // callSoon() keeps a reference to its client. Holding each by pointer keeps that reference
        // valid when the vector grows and moves its elements.
        clients.push_back(std::make_unique<TestClient>(clientContext()));
        calls.push_back(callSoon(*clients.back(), server.port, static_cast<std::uint32_t>(20 + i)));
    }
    auto taken = held.take(waiting);
    ASSERT_EQ(taken.size(), waiting);
    server.server.reset();
    // Joins the loop thread, so what follows uses the responders when there is no loop left to
    // carry an answer.
    server.net.reset();
    for (auto& entry : taken) {
        EXPECT_FALSE(entry.second.active());
        EXPECT_FALSE(entry.second.respond(answerFor(entry.first)));
    }
    for (auto& call : calls) {
        // get() returning at all is part of the check: the calls end without a response once the
        // server's side is gone.
        EXPECT_FALSE(call.get().response);
    }
}

// Covers both modes with and without TLS. GoogleTest expands the suite when it is initialised, so
// the AnswerLater tests defined further down are included as well.
INSTANTIATE_TEST_SUITE_P(Serving,
                         AnswerLater,
                         ::testing::Values(Serving{ONE_AT_A_TIME, false},
                                           Serving{ONE_AT_A_TIME, true},
                                           Serving{CONCURRENT, false},
                                           Serving{CONCURRENT, true}),
                         servingName);

// Five calls in a row share one connection although each answer comes from a thread after the
// callback has returned. Both sides have to opt in to keeping connections.
TEST_P(AnswerLater, KeptConnectionCarriesSeveralAnswersGivenLater)
{
    std::vector<std::thread> answering;
    std::mutex answeringMutex;
    Server::Options options;
    options.keepConnections = true;
    LaterServer server(
        GetParam(),
        [&](const Message& request, Responder responder) {
            std::lock_guard<std::mutex> lock(answeringMutex);
            answering.emplace_back([request, responder = std::move(responder)]() mutable {
                std::this_thread::sleep_for(2ms);
                EXPECT_TRUE(responder.respond(answerFor(request)));
            });
        },
        options);
    // The client is built directly, not through TestClient, so that its options can be set and its
    // counts of opened and reused connections read.
    networking::Networking clientNet;
    Client::Options clientOptions;
    clientOptions.keepConnections = true;
    clientOptions.tls = clientContext();
    Client client(clientNet, clientOptions);
    for (std::uint32_t vehicle = 1; vehicle <= 5; ++vehicle) {
        const auto response = client.call("127.0.0.1", server.port, Message::followerRequest(vehicle), CALL_BUDGET);
        EXPECT_EQ(response.getPlatoonId(), answerFor(Message::followerRequest(vehicle)).getPlatoonId());
    }
    const auto calls = client.statistics();
    // The first of the five calls opens the connection and the other four find it waiting, giving
    // 1 and 4.
    EXPECT_EQ(calls.opened, 1u);
    EXPECT_EQ(calls.reused, 4u);
    {
        std::lock_guard<std::mutex> lock(answeringMutex);
        for (auto& thread : answering) {
            thread.join();
        }
    }
    // The server counts a response once its write has completed, which
    // may come after the client has read it.
    EXPECT_TRUE(eventually(
        [&] {
            const auto statistics = server.server->statistics();
            // One waiting connection means that the server has finished the fifth exchange and is
            // holding the connection open for another request.
            return statistics.answered == 5u && statistics.waitingConnections == 1u;
        },
        20s));
    const auto statistics = server.server->statistics();
    // Connections and exchanges are counted apart: one accepted connection stands against five
    // answered requests.
    EXPECT_EQ(statistics.accepted, 1u);
    EXPECT_EQ(statistics.answered, 5u);
    EXPECT_EQ(statistics.waitingConnections, 1u);
    EXPECT_TRUE(server.record.reports().empty());
}

TEST_P(AnswerLater, FailedOnAKeptConnectionIsNeverRunTwice)
{
    // A kept connection whose exchange fails is reset, so that the client
    // reports the failure instead of making the call again.
    std::mutex runsMutex;
    std::vector<std::uint32_t> runs;
    std::vector<std::thread> answering;
    Server::Options options;
    options.keepConnections = true;
    LaterServer server(
        GetParam(),
        [&](const Message& request, Responder responder) {
            // One mutex guards both the list of runs and the list of threads, which the callback
            // extends together.
            std::lock_guard<std::mutex> lock(runsMutex);
            runs.push_back(request.getVehicleId());
            answering.emplace_back([request, responder = std::move(responder)]() mutable {
                // Vehicle 2 comes second on a connection that has already carried a successful
                // call, which is the situation where a client might take a broken kept connection
                // for a stale one and call again.
                if (request.getVehicleId() == 2) {
                    EXPECT_TRUE(responder.fail(boost::system::errc::make_error_code(boost::system::errc::permission_denied)));
                } else {
                    EXPECT_TRUE(responder.respond(answerFor(request)));
                }
            });
        },
        options);
    networking::Networking clientNet;
    Client::Options clientOptions;
    clientOptions.keepConnections = true;
    clientOptions.tls = clientContext();
    Client client(clientNet, clientOptions);
    // Turns either outcome into text, so that each call can be checked in one line: "1" for the
    // vehicle in a response, or "failed: " and the error's message.
    const auto callOf = [&](std::uint32_t vehicle) -> std::string {
        try {
            return std::to_string(
                client.call("127.0.0.1", server.port, Message::followerRequest(vehicle), CALL_BUDGET).getVehicleId());
        } catch (const boost::system::system_error& error) {
            return std::string("failed: ") + error.what();
        }
    };
    EXPECT_EQ(callOf(1), "1");
    const auto second = callOf(2);
    EXPECT_EQ(second.rfind("failed: ", 0), 0u) << second;
    // A new connection, which the server takes once the failed exchange is over.
    EXPECT_EQ(callOf(3), "3");
    const auto joinAnswering = [&] {
        std::lock_guard<std::mutex> lock(runsMutex);
        for (auto& thread : answering) {
            // This lambda runs twice, and joining a thread a second time would throw. The
            // answering threads do not take the mutex held here, so waiting for them under it
            // cannot deadlock.
            if (thread.joinable()) {
                thread.join();
            }
        }
        return runs;
    };
    EXPECT_EQ(joinAnswering(), (std::vector<std::uint32_t>{1, 2, 3}));
    // The server's list of runs shows that request 2 ran once; this shows the same from the
    // client, which made no second attempt.
    EXPECT_EQ(client.statistics().retried, 0u);
    const auto reports = server.reportsOnce(1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, boost::system::errc::permission_denied);
    EXPECT_TRUE(eventually(
        [&] {
            // The first connection carried vehicles 1 and 2 and was ended by the failure, and the
            // second carried vehicle 3. A hidden retry would have needed a further connection.
            return server.server->statistics().accepted == 2u;
        },
        20s));
    // Looks again after the reports and counts have settled, since a repeated request could have
    // arrived later than the first look.
    EXPECT_EQ(joinAnswering(), (std::vector<std::uint32_t>{1, 2, 3})) << "a request ran again";
}

// The proxy answers each request from the completion of its own call to a backend, so its callback
// returns without waiting for the backend. 16 callers with 10 calls each make 160 exchanges
// through both servers.
TEST_P(AnswerLater, ProxyChainOfTwoServersUnderSixteenCallers)
{
    constexpr std::size_t CALLERS = 16;
    constexpr std::uint32_t CALLS_EACH = 10;
    TestServer backend(GetParam().mode,
                       GetParam().tls ? tls::ServerContext::create(serverUsing(certificates().server)) : nullptr,
                       pt::seconds(10));
    // Declared before the proxy and therefore destroyed after it: the proxy's callback uses the
    // client by reference for as long as its loop runs.
    networking::Networking proxyClientNet;
    Client toBackend(proxyClientNet, clientContext());
    const auto backendPort = backend.port();
    Server::Options options;
    // Lies below the callers' 20 s, so a backend that hangs shows up as an error from the proxy
    // before the callers run out of time.
    options.handlerTimeout = pt::seconds(15);
    const auto budget = options.handlerTimeout;
    LaterServer proxy(
        GetParam(),
        [&toBackend, backendPort, budget](const Message& request, Responder responder) {
            // The responder travels inside the completion callback, which keeps the exchange open
            // until the backend's outcome is known. `mutable` is there so that the captured
            // responder is not const when it is used.
            toBackend.asyncCall(
                "127.0.0.1",
                backendPort,
                request,
                budget,
                [responder = std::move(responder)](const boost::system::error_code& error, Message response) mutable {
                    // Exactly one branch settles the exchange: the backend call's error becomes
                    // the exchange's failure, otherwise the response is passed on unchanged.
                    if (error) {
                        responder.fail(error);
                    } else {
                        responder.respond(response);
                    }
                });
        },
        options);
    std::vector<std::thread> callers;
    std::atomic<std::size_t> answered{0};
    for (std::size_t caller = 0; caller < CALLERS; ++caller) {
        callers.emplace_back([&, caller] {
            TestClient client(clientContext());
            for (std::uint32_t i = 0; i < CALLS_EACH; ++i) {
                // Gives each call its own vehicle: caller 0 uses 1 to 10, caller 15 uses 1501 to
                // 1510. A response delivered to the wrong caller therefore fails the comparison
                // below.
                const auto vehicle = static_cast<std::uint32_t>(caller * 100 + i + 1);
                const auto outcome = client.call(ClientPath::blocking, proxy.port, vehicle, CALL_BUDGET);
                if (outcome.response && outcome.response->getVehicleId() == vehicle &&
                    outcome.response->getPlatoonId() == answerFor(Message::followerRequest(vehicle)).getPlatoonId()) {
                    ++answered;
                } else {
                    ADD_FAILURE() << "vehicle " << vehicle << ": " << outcome;
                }
            }
        });
    }
    for (auto& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(answered.load(), CALLERS * CALLS_EACH);
    EXPECT_TRUE(proxy.idle());
    EXPECT_EQ(proxy.server->statistics().answered, CALLERS * CALLS_EACH);
    // The proxy may have the backend's response before the backend has finished its own count, so
    // this waits before that count is read.
    EXPECT_TRUE(eventually(
        [&] {
            return backend.statistics().inProgress == 0;
        },
        20s));
    EXPECT_EQ(backend.statistics().answered, CALLERS * CALLS_EACH);
    EXPECT_TRUE(proxy.record.reports().empty());
}

/// One exchange at a time: while its answer is out the loop serves others,
/// and the server's next connection waits until the answer has been written.
TEST(AnswerLaterOneAtATime, HoldsItsExchangeButNotItsLoop)
{
    HeldAnswers held;
    LaterServer later(Serving{ONE_AT_A_TIME, false}, [&](const Message& request, Responder responder) {
        held.hold(request, std::move(responder));
    });
    // Runs on the same Networking as `later`, so an answer from it shows that the shared loop is
    // not blocked by the held exchange. Its callback takes two arguments and answers by returning.
    auto other = Server::create(*later.net);
    other->advertiseService("127.0.0.1", 0, [](const Server::Endpoint&, const Message& request) {
        return answerFor(request);
    });
    TestClient first(nullptr);
    TestClient second(nullptr);
    TestClient third(nullptr);
    auto firstCall = std::async(std::launch::async, [&] {
        return first.call(ClientPath::blocking, later.port, 1, CALL_BUDGET);
    });
    auto taken = held.take(1);
    ASSERT_EQ(taken.size(), 1u);
    // Started only after the first request has been taken, which fixes which of the two exchanges
    // the server has in hand.
    auto secondCall = std::async(std::launch::async, [&] {
        return second.call(ClientPath::blocking, later.port, 2, CALL_BUDGET);
    });

    // The other server on the same loop answers meanwhile.
    const auto otherOutcome = third.call(ClientPath::blocking, other->localEndpoint().port(), 3, CALL_BUDGET);
    ASSERT_TRUE(otherOutcome.response) << otherOutcome;
    // The second connection waits in the backlog: its request is not taken.
    EXPECT_TRUE(held.take(0).empty());
    EXPECT_EQ(secondCall.wait_for(200ms), std::future_status::timeout);
    // The second client's connection can be complete in the system's backlog while the server has
    // not accepted it, so the count stays at one.
    EXPECT_EQ(later.server->statistics().accepted, 1u);

    EXPECT_TRUE(taken[0].second.respond(answerFor(taken[0].first)));
    const auto firstOutcome = firstCall.get();
    ASSERT_TRUE(firstOutcome.response) << firstOutcome;
    // Answering the first exchange is what lets the second in; its request arrives here without
    // the second client doing anything more.
    auto next = held.take(1);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].first.getVehicleId(), 2u);
    EXPECT_TRUE(next[0].second.respond(answerFor(next[0].first)));
    const auto secondOutcome = secondCall.get();
    ASSERT_TRUE(secondOutcome.response) << secondOutcome;
    // This server has no LaterServer around it to stop it, so the test does so itself.
    other->stop();
}

/// Two servers of one exchange at a time on one loop, both waiting: the one
/// answered first writes its response first, whichever began first (a wait
/// nested in the other's would hold it back).
TEST(AnswerLaterOneAtATime, TwoServersOnOneLoopAnswerInEitherOrder)
{
    HeldAnswers heldFirst;
    HeldAnswers heldSecond;
    LaterServer first(Serving{ONE_AT_A_TIME, false}, [&](const Message& request, Responder responder) {
        heldFirst.hold(request, std::move(responder));
    });
    // Shares the loop of `first` but collects into its own `heldSecond`, so the test can decide
    // which of the two is answered first.
    auto second = Server::create(*first.net);
    second->advertiseService("127.0.0.1",
                             0,
                             [&](const Server::Peer&, const Message& request, Responder responder) {
                                 heldSecond.hold(request, std::move(responder));
                             });
    TestClient toFirst(nullptr);
    TestClient toSecond(nullptr);
    auto firstCall = std::async(std::launch::async, [&] {
        return toFirst.call(ClientPath::blocking, first.port, 1, CALL_BUDGET);
    });
    auto firstTaken = heldFirst.take(1);
    ASSERT_EQ(firstTaken.size(), 1u);
    const auto secondPort = second->localEndpoint().port();
    auto secondCall = std::async(std::launch::async, [&] {
        return toSecond.call(ClientPath::blocking, secondPort, 2, CALL_BUDGET);
    });
    // From here both exchanges are waiting on one loop, the first server's having begun earlier.
    auto secondTaken = heldSecond.take(1);
    ASSERT_EQ(secondTaken.size(), 1u);

    EXPECT_TRUE(firstTaken[0].second.respond(answerFor(firstTaken[0].first)));
    ASSERT_EQ(firstCall.wait_for(10s), std::future_status::ready) << "held back by the later exchange";
    EXPECT_TRUE(firstCall.get().response);
    // Answering one exchange must leave the other open: its caller is still waiting because its
    // own responder is still held.
    EXPECT_EQ(secondCall.wait_for(100ms), std::future_status::timeout);
    EXPECT_TRUE(secondTaken[0].second.respond(answerFor(secondTaken[0].first)));
    EXPECT_TRUE(secondCall.get().response);
    second->stop();
}

/// Advertised anew while an exchange waits: the new advertisement's first
/// connection waits until the waiting exchange has been answered.
TEST(AnswerLaterOneAtATime, AdvertisedAgainWhileWaitingStillOneAtATime)
{
    HeldAnswers held;
    LaterServer server(Serving{ONE_AT_A_TIME, false}, [&](const Message& request, Responder responder) {
        held.hold(request, std::move(responder));
    });
    TestClient first(nullptr);
    TestClient second(nullptr);
    auto firstCall = std::async(std::launch::async, [&] {
        return first.call(ClientPath::blocking, server.port, 1, CALL_BUDGET);
    });
    auto taken = held.take(1);
    ASSERT_EQ(taken.size(), 1u);
    // Replaces the advertisement while the first exchange is out. Both callbacks put their
    // requests into the same `held`, so a second exchange that began too early would be seen
    // whichever callback it came through.
    server.server->advertiseService("127.0.0.1", 0, [&](const Server::Peer&, const Message& request, Responder responder) {
        held.hold(request, std::move(responder));
    });
    // The new advertisement gets its own port from the system, while `server.port` still has the
    // one read at construction, so the second call must use this value.
    const auto movedTo = server.server->localEndpoint().port();
    auto secondCall = std::async(std::launch::async, [&] {
        return second.call(ClientPath::blocking, movedTo, 2, CALL_BUDGET);
    });
    EXPECT_EQ(secondCall.wait_for(300ms), std::future_status::timeout);
    EXPECT_TRUE(held.take(0).empty()) << "a second exchange began while one waited";

    EXPECT_TRUE(taken[0].second.respond(answerFor(taken[0].first)));
    // The exchange that began under the old advertisement still delivers its answer to its caller
    // after the new one has taken over.
    EXPECT_TRUE(firstCall.get().response);
    auto next = held.take(1);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].first.getVehicleId(), 2u);
    EXPECT_TRUE(next[0].second.respond(answerFor(next[0].first)));
    EXPECT_TRUE(secondCall.get().response);
}

/// Which form of advertiseService a callback was given to, as the callback
/// itself saw it: "endpoint", "peer" or "later".
template <typename Callback> std::string formServing(Callback&& callback, bool byAddress)
{
    networking::Networking net;
    auto server = Server::create(net);
    // advertiseService() can be given an address with a port or an endpoint, and each has its own
    // set of overloads; the flag picks which set is tried.
    if (byAddress) {
        // Forwarding keeps the callback's own type and value category, so overload resolution sees
        // the callable as the test wrote it, not wrapped in something else.
        server->advertiseService("127.0.0.1", 0, std::forward<Callback>(callback));
    } else {
        server->advertiseService(Server::Endpoint(boost::asio::ip::make_address("127.0.0.1"), 0),
                                 std::forward<Callback>(callback));
    }
    TestClient client(nullptr);
    const auto outcome = client.call(ClientPath::blocking, server->localEndpoint().port(), 4, CALL_BUDGET);
    server->stop();
    if (!outcome.response) {
        return "failed";
    }
    // The callbacks below answer with the form's number as the platoon.
    switch (outcome.response->getPlatoonId()) {
    case 1:
        return "endpoint";
    case 2:
        return "peer";
    case 3:
        return "later";
    }
    // Reached when the callback saw an argument type it did not expect and answered with 0, which
    // keeps that case apart from a call that failed.
    return "?";
}

// Gives the number of the form from the type that a generic callback received: 1 for an endpoint,
// 2 for a peer, 0 for something else. std::decay_t removes the const and the reference that
// decltype reports for such a parameter.
template <typename Who> std::uint32_t formOf()
{
    if constexpr (std::is_same<std::decay_t<Who>, Server::Endpoint>::value) {
        return 1;
    } else if constexpr (std::is_same<std::decay_t<Who>, Server::Peer>::value) {
        return 2;
    } else {
        return 0;
    }
}

// Carries the form's number back to the test as the platoon of the response, so the choice of
// overload is observed through a real call.
Message answerForm(const Message& request, std::uint32_t form)
{
    return Message::acceptResponse(request.getVehicleId(), form);
}

// A plain function, for the cases below that pass a function pointer and not a lambda.
Message byEndpoint(const Server::Endpoint&, const Message& request)
{
    return answerForm(request, 1);
}

TEST(AnswerLaterForms, EveryFormPicksTheOverloadItPickedBefore)
{
    for (const bool byAddress : {false, true}) {
        SCOPED_TRACE(byAddress ? "address and port" : "endpoint");
        EXPECT_EQ(formServing([](const Server::Endpoint&, const Message& request) { return answerForm(request, 1); },
                              byAddress),
                  "endpoint");
        EXPECT_EQ(formServing([](const Server::Peer&, const Message& request) { return answerForm(request, 2); },
                              byAddress),
                  "peer");
        // This generic callback could be called with an endpoint or with a peer, so both
        // two-argument forms fit. The test pins down that the endpoint form is chosen.
        EXPECT_EQ(formServing(
                      [](const auto& who, const auto& request) {
                          return answerForm(request, formOf<decltype(who)>());
                      },
                      byAddress),
                  "endpoint");
        EXPECT_EQ(formServing(&byEndpoint, byAddress), "endpoint");
        EXPECT_EQ(formServing(Server::OnRequestReceivedCallback(&byEndpoint), byAddress), "endpoint");
        EXPECT_EQ(formServing(Server::OnPeerRequestCallback([](const Server::Peer&, const Message& request) {
                                  return answerForm(request, 2);
                              }),
                              byAddress),
                  "peer");
        EXPECT_EQ(formServing(
                      [](const Server::Peer&, const Message& request, Responder responder) {
                          responder.respond(answerForm(request, 3));
                      },
                      byAddress),
                  "later");
        // Three generic parameters fit only the form with a responder. It answers 3 if the first
        // argument really was a peer; otherwise 0, which formServing() turns into "?".
        EXPECT_EQ(formServing(
                      [](const auto& who, const auto& request, auto responder) {
                          responder.respond(answerForm(request, formOf<decltype(who)>() == 2 ? 3 : 0));
                      },
                      byAddress),
                  "later");
        EXPECT_EQ(formServing(Server::OnRequestAnsweredLaterCallback(
                                  [](const Server::Peer&, const Message& request, Responder responder) {
                                      responder.respond(answerForm(request, 3));
                                  }),
                              byAddress),
                  "later");
    }
}

TEST(AnswerLaterForms, EmptyCallbackIsRefused)
{
    networking::Networking net;
    auto server = Server::create(net);
    // An empty callback is turned down when it is advertised, before a request could reach it.
    EXPECT_THROW(server->advertiseService("127.0.0.1", 0, Server::OnRequestAnsweredLaterCallback()),
                 std::runtime_error);
}

TEST(AnswerLaterForms, HandlerTimeoutMustBePositive)
{
    struct Case
    {
        const char* name;
        // Takes both Boost and std::chrono durations, which is why the cases mix the two.
        networking::Duration timeout;
        bool accepted;
    };
    // The border lies between zero, refused, and one microsecond, accepted. Of the special values
    // only positive infinity passes, which the drain test uses to wait without limit.
    const std::vector<Case> cases{
        {"zero", pt::seconds(0), false},
        {"negative", pt::milliseconds(-1), false},
        {"not a time", pt::not_a_date_time, false},
        {"negative infinity", pt::neg_infin, false},
        {"chrono zero", std::chrono::milliseconds(0), false},
        {"one microsecond", pt::microseconds(1), true},
        {"chrono seconds", std::chrono::seconds(5), true},
        {"positive infinity", pt::pos_infin, true},
    };
    networking::Networking net;
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        Server::Options options;
        options.handlerTimeout = entry.timeout;
        if (entry.accepted) {
            // The check happens in create(), so these servers need no advertisement and are
            // released at once.
            EXPECT_NO_THROW(Server::create(net, options));
        } else {
            EXPECT_THROW(Server::create(net, options), std::invalid_argument);
        }
    }
    EXPECT_EQ(Server::Options{}.handlerTimeout, pt::seconds(30));
}

// A default-constructed error code means success, so failing with it would be a contradiction. The
// call throws and leaves the exchange as it was: the responder is still active and can answer
// normally.
TEST(AnswerLaterForms, FailWithoutAnErrorIsRefused)
{
    HeldAnswers held;
    LaterServer server(Serving{ONE_AT_A_TIME, false}, [&](const Message& request, Responder responder) {
        held.hold(request, std::move(responder));
    });
    TestClient client(nullptr);
    auto call = std::async(std::launch::async, [&] {
        return client.call(ClientPath::blocking, server.port, 12, CALL_BUDGET);
    });
    auto taken = held.take(1);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_THROW(taken[0].second.fail(boost::system::error_code()), std::invalid_argument);
    EXPECT_TRUE(taken[0].second.active());
    EXPECT_TRUE(taken[0].second.respond(answerFor(taken[0].first)));
    EXPECT_TRUE(call.get().response);
}

/// Many exchanges at once: N = 64, plaintext and TLS.
class ManyWaiting : public ::testing::TestWithParam<bool>
{};

// Sends 64 calls through one client, holds them until the last has arrived, answers them in
// shuffled order and checks that each caller has the response to its own request.
TEST_P(ManyWaiting, SixtyFourAnsweredOutOfOrderEachToItsPeer)
{
    constexpr std::size_t COUNT = 64;
    HeldAnswers held;
    // The limit equals COUNT, so the server can have the whole set in progress together; with a
    // lower one, take() would wait for requests that could not be handed over yet.
    const Serving serving{ServerMode{"N64", 64}, GetParam()};
    // 64 handshakes at once share one loop on each side: on a loaded two-core
    // machine under a sanitizer the last ones outlasted the 3 s that the
    // handshake and the request share by default.
    Server::Options options;
    options.requestTimeout = pt::seconds(30);
    LaterServer server(
        serving,
        [&](const Message& request, Responder responder) {
            held.hold(request, std::move(responder));
        },
        options);
    networking::Networking clientNet;
    Client client(clientNet, GetParam() ? goodClientContext() : nullptr);
    // Sized once and not changed afterwards, so the callbacks can refer to their element by index
    // while further calls are being started.
    std::vector<std::promise<CallOutcome>> outcomes(COUNT);
    for (std::size_t i = 0; i < COUNT; ++i) {
        client.asyncCall("127.0.0.1",
                         server.port,
                         Message::followerRequest(static_cast<std::uint32_t>(100 + i)),
                         CALL_BUDGET,
                         [&outcomes, i](const boost::system::error_code& error, Message response) {
                             // Packs the error or the response into one outcome. The response is
                             // copied only on success, so the check for a response further down
                             // also covers the failed calls.
                             CallOutcome seen;
                             seen.code = error;
                             if (!error) {
                                 seen.response = response;
                             }
                             outcomes[i].set_value(seen);
                         });
    }
    auto taken = held.take(COUNT);
    ASSERT_EQ(taken.size(), COUNT);
    // None has been answered yet, so the full 64 must be counted as in progress at the same
    // moment.
    EXPECT_EQ(server.server->statistics().inProgress, COUNT);
    std::mt19937 shuffling(28);
    // The seed is fixed, but the order in which requests arrive is not, so the order of answering
    // can still differ between runs.
    std::shuffle(taken.begin(), taken.end(), shuffling);
    std::thread answering([&] {
        for (auto& entry : taken) {
            EXPECT_TRUE(entry.second.respond(answerFor(entry.first)));
        }
    });
    answering.join();
    for (std::size_t i = 0; i < COUNT; ++i) {
        // Index i belongs to vehicle 100 + i, so outcome 5 must name vehicle 105 and its platoon,
        // wherever its answer fell in the shuffled order.
        const auto outcome = outcomes[i].get_future().get();
        ASSERT_TRUE(outcome.response) << i << ": " << outcome;
        EXPECT_EQ(outcome.response->getVehicleId(), 100 + i);
        EXPECT_EQ(outcome.response->getPlatoonId(), answerFor(Message::followerRequest(100 + i)).getPlatoonId());
    }
    EXPECT_TRUE(server.idle());
    EXPECT_EQ(server.server->statistics().answered, COUNT);
    EXPECT_TRUE(server.record.reports().empty());
}

// The parameter says whether TLS is used, and the lambda turns it into the end of the test's name.
INSTANTIATE_TEST_SUITE_P(Tls,
                         ManyWaiting,
                         ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Tls" : "Plain";
                         });

} // namespace
