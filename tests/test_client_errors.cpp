// What a failed call says, on every path: a call that runs out of time keeps
// operation_aborted as its code, and a blocking call's what() names the step
// that was waiting and the budget; a connect that fails by itself names
// where it went. asyncCall has only the code to give, which stays the same.
#include <networking/ServiceClient.hpp>

#include "AnsweringServer.hpp"
#include "PlatoonCreateNetworkMessage.hpp"
#include "PlatoonCreateNetworkService.hpp"
#include "TestCertificates.hpp"
#include "TestSupport.hpp"

#include <networking/Networking.hpp>
#include <networking/ServiceServer.hpp>
#include <networking/Tls.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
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

// Used as a test parameter and in loops. The two blocking values end in a thrown exception with a
// text to check, while async yields a bare code, so the tests compare against Path::async to skip
// the text.
enum class Path
{
    blocking,
    blockingOnLoop,
    async,
};

// The result becomes part of a GoogleTest test name, which may hold only letters, digits and
// underscores. A new enumerator needs a case here, or it falls through to "?".
const char* nameOf(Path path)
{
    switch (path) {
    case Path::blocking:
        return "Blocking";
    case Path::blockingOnLoop:
        return "BlockingOnLoop";
    case Path::async:
        return "Async";
    }
    return "?";
}

/// How a call ended: its code, and the text of what a blocking call threw.
struct Ending
{
    // Set only once the call has returned normally, so a call that throws leaves it false,
    // whatever it threw.
    bool answered = false;
    error_code code;
    std::string what;
};

// Turns the outcome into a value, so that a standard exception from the call does not escape into
// the loop when this runs inside a handler. The system_error handler has to come first: it derives
// from std::exception, and in the other order its code would be lost.
template <typename Call> Ending capture(Call call)
{
    Ending ending;
    try {
        call();
        ending.answered = true;
    } catch (const boost::system::system_error& error) {
        ending.code = error.code();
        ending.what = error.what();
    } catch (const std::exception& error) {
        // No code is available here, so `code` keeps its default, which means success. A test
        // expecting an error code then fails and prints this text.
        ending.what = error.what();
    }
    return ending;
}

/// Calls by `path`: `blocking()` on this thread or inside a handler of
/// `net`, or `async(done)`, whose handler passes its code to `done`.
Ending callBy(Path path,
              networking::Networking& net,
              const std::function<void()>& blocking,
              const std::function<void(std::function<void(const error_code&)>)>& async)
{
    // Carries the result from the loop's handler to the waiting test thread. It can be set only
    // once: a `done` called twice would make set_value throw.
    std::promise<Ending> ended;
    auto ending = ended.get_future();
    switch (path) {
    case Path::blocking:
        // Returns directly and leaves the promise unused; the 30 s wait below serves the other two
        // paths.
        return capture(blocking);
    case Path::blockingOnLoop:
        // The call then waits inside a handler of the same loop its client was built on, which is
        // what sets this path apart from the plain blocking one.
        boost::asio::post(net.getIoService(), [&] {
            ended.set_value(capture(blocking));
        });
        break;
    case Path::async:
        async([&ended](const error_code& error) {
            // `!error` is true for a code that means success, so an answered call gives answered =
            // true. The text stays empty because a completion handler receives none.
            ended.set_value(Ending{!error, error, ""});
        });
        break;
    }
    // The largest budget in these tests is 5 s, so 30 s without a result means the call hangs
    // rather than runs slowly. Throwing fails the test, where get() alone would block it forever.
    if (ending.wait_for(30s) != std::future_status::ready) {
        throw std::runtime_error("the call never ended");
    }
    return ending.get();
}

// Expected texts are built from the code's own message because its wording differs between
// platforms and must not be hard-coded.
std::string message(boost::asio::error::basic_errors code)
{
    return error_code(code).message();
}

/// Whether `what` reads `expected` ("<words>: <the code's message>").
testing::AssertionResult reads(const std::string& what, const std::string& expected)
{
    if (testsupport::whatReads(what, expected)) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "what() is '" << what << "', not '" << expected << "'";
}

std::shared_ptr<const tls::ClientContext> clientContext()
{
    const auto& made = TestCertificates::get();
    return tls::ClientContext::create(tls::ClientOptions{made.authorityPem, made.client, ""});
}

/// Something to call on 127.0.0.1 that makes a call fail one way.
class Peer
{
public:
    // Tests own their peers through std::unique_ptr<Peer>, so destroying one has to reach the
    // derived class to close its listener or stop its server.
    virtual ~Peer() = default;
    virtual uint16_t port() const = 0;
};

// Adapts a listener type to Peer. Listener must be default-constructible and have a port(); it
// exists from the peer's construction until its destruction.
template <typename Listener> class ListenerPeer final : public Peer
{
public:
    uint16_t port() const override { return listener.port(); }

private:
    Listener listener;
};

/// A TLS server whose request callback takes longer than the calls' budget.
class SlowTlsServer final : public Peer
{
public:
    SlowTlsServer()
    {
        const auto& made = TestCertificates::get();
        Server::Options options;
        options.tls = tls::ServerContext::create(tls::ServerOptions{made.server, made.authorityPem, true});
        server = Server::create(net, options);
        // Port 0 lets the system pick a free port, which port() later reads back from the server's
        // local endpoint.
        server->advertiseService("127.0.0.1", 0, [](const boost::asio::ip::tcp::endpoint&, const Message& request) {
            // With a budget of 1 s, the client has finished its handshake and sent its request,
            // and runs out of time waiting for the response, a full second before this returns.
            std::this_thread::sleep_for(2s);
            return Message::acceptResponse(request.getVehicleId(), 1);
        });
    }
    ~SlowTlsServer() override { server->stop(); }

    uint16_t port() const override { return server->localEndpoint().port(); }

private:
    // Declared before `server`, which was created on it: members are destroyed in reverse order,
    // so the server goes first and the loop outlives it.
    networking::Networking net;
    Server::Ptr server;
};

// One row of the table: how to make a call fail, and the code and text that must come of it.
struct ErrorCase
{
    const char* name;
    bool overTls;
    // A factory rather than a peer, so each test instance gets a fresh one and building the static
    // table opens no sockets.
    std::function<std::unique_ptr<Peer>()> peer;
    std::string host; // as given to the call
    pt::time_duration budget;
    boost::asio::error::basic_errors code;
    // Takes the port as an argument because it is known only once the peer is listening. Rows
    // whose text names no address ignore it.
    std::function<std::string(uint16_t port)> what; // of a blocking call
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name; without it, a
// failure would show the struct as raw bytes.
void PrintTo(const ErrorCase& errorCase, std::ostream* out)
{
    *out << errorCase.name;
}

void PrintTo(Path path, std::ostream* out)
{
    *out << nameOf(path);
}

template <typename Listener> std::function<std::unique_ptr<Peer>()> listening()
{
    return [] {
        return std::make_unique<ListenerPeer<Listener>>();
    };
}

// The budget is passed as the text expected in the message, always in milliseconds: a budget of 1
// s appears as "1000 ms". For example, "connect" and "300 ms" give "connect timed out after 300
// ms: " followed by the code's message.
std::string timedOutText(const char* step, const char* budget)
{
    return std::string(step) + " timed out after " + budget + ": " + message(boost::asio::error::operation_aborted);
}

// clang-format off
const std::vector<ErrorCase> ERROR_CASES = {
    {"RefusedConnect", false, listening<RefusingPort>(), "127.0.0.1", pt::seconds(5),
     boost::asio::error::connection_refused,
     [](uint16_t port) { return "connect to 127.0.0.1:" + std::to_string(port) + ": " + message(boost::asio::error::connection_refused); }},
    {"RefusedConnectOverTls", true, listening<RefusingPort>(), "127.0.0.1", pt::seconds(5),
     boost::asio::error::connection_refused,
     [](uint16_t port) { return "connect to 127.0.0.1:" + std::to_string(port) + ": " + message(boost::asio::error::connection_refused); }},
    {"RefusedConnectToAName", false, listening<RefusingPort>(), "localhost", pt::seconds(5),
     boost::asio::error::connection_refused,
     [](uint16_t port) { return "connect to localhost:" + std::to_string(port) + ": " + message(boost::asio::error::connection_refused); }},
    {"ConnectTimesOut", false, listening<FullListener>(), "127.0.0.1", pt::milliseconds(300),
     boost::asio::error::operation_aborted,
     [](uint16_t) { return timedOutText("connect", "300 ms"); }},
    {"NoBudgetAtAll", false, listening<RawListener>(), "127.0.0.1", pt::seconds(0),
     boost::asio::error::operation_aborted,
     [](uint16_t) { return timedOutText("connect", "0 ms"); }},
    {"HandshakeTimesOut", true, listening<RawListener>(), "127.0.0.1", pt::milliseconds(300),
     boost::asio::error::operation_aborted,
     [](uint16_t) { return timedOutText("TLS handshake", "300 ms"); }},
    {"ReceiveTimesOut", false, listening<RawListener>(), "127.0.0.1", pt::seconds(1),
     boost::asio::error::operation_aborted,
     [](uint16_t) { return timedOutText("receive", "1000 ms"); }},
    {"ReceiveTimesOutOverTls", true, [] { return std::unique_ptr<Peer>(std::make_unique<SlowTlsServer>()); },
     "127.0.0.1", pt::seconds(1), boost::asio::error::operation_aborted,
     [](uint16_t) { return timedOutText("receive", "1000 ms"); }},
};
// clang-format on

class ClientErrors : public testing::TestWithParam<std::tuple<ErrorCase, Path>>
{};

// Runs for each pair of row and path: 8 rows by 3 paths make 24 tests.
TEST_P(ClientErrors, SayWhatHappened)
{
    const ErrorCase& errorCase = std::get<0>(GetParam());
    const Path path = std::get<1>(GetParam());
    // Declared before the loop and the client, so it is destroyed after them and keeps its port
    // for the whole test.
    const auto peer = errorCase.peer();
    networking::Networking net;
    // A null context selects plaintext.
    Client client(net, errorCase.overTls ? clientContext() : nullptr);
    const auto request = Message::followerRequest(3);
    const auto ending = callBy(
        path,
        net,
        [&] {
            client.call(errorCase.host, peer->port(), request, errorCase.budget);
        },
        [&](std::function<void(const error_code&)> done) {
            client.asyncCall(errorCase.host,
                             peer->port(),
                             request,
                             errorCase.budget,
                             [done](const error_code& error, const Message&) {
                                 // `done` is captured by value because asyncCall returns before
                                 // this handler runs, and the enclosing lambda's parameter is gone
                                 // by then.
                                 done(error);
                             });
        });
    ASSERT_FALSE(ending.answered);
    EXPECT_EQ(ending.code, errorCase.code) << ending.code.message() << " / " << ending.what;
    if (path != Path::async) {
        EXPECT_TRUE(reads(ending.what, errorCase.what(peer->port())));
    }
}

INSTANTIATE_TEST_SUITE_P(Table,
                         ClientErrors,
                         testing::Combine(testing::ValuesIn(ERROR_CASES),
                                          testing::Values(Path::blocking, Path::blockingOnLoop, Path::async)),
                         [](const testing::TestParamInfo<std::tuple<ErrorCase, Path>>& info) {
                             // Gives names such as "RefusedConnect_BlockingOnLoop". They must be
                             // unique within the suite, so no two rows may share a name.
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    nameOf(std::get<1>(info.param));
                         });

// Resolved endpoints have no host: the address names the peer, and after
// every endpoint failed it is the last one tried.
TEST(ClientErrorsForEndpoints, ARefusedConnectNamesTheLastAddressTried)
{
    RefusingPort first;
    RefusingPort last;
    const auto loopback = boost::asio::ip::make_address("127.0.0.1");
    // Both ports refuse, but they differ, so the port in the text shows which endpoint was tried
    // last. The order of this list decides the expected one.
    const std::vector<Endpoint> endpoints{{loopback, first.port()}, {loopback, last.port()}};
    const auto resolved = Client::Resolver::results_type::create(endpoints.begin(), endpoints.end(), "", "");
    networking::Networking net;
    Client client(net);
    // Only the blocking paths have a text to check. Path::async must stay out of this loop,
    // because callBy is given a null async function here and calling it would throw.
    for (const Path path : {Path::blocking, Path::blockingOnLoop}) {
        SCOPED_TRACE(nameOf(path));
        const auto ending = callBy(
            path,
            net,
            [&] {
                client.call(resolved.begin(), Message::followerRequest(3), pt::seconds(5));
            },
            nullptr);
        EXPECT_EQ(ending.code, boost::asio::error::connection_refused);
        EXPECT_TRUE(reads(ending.what,
                          "connect to 127.0.0.1:" + std::to_string(last.port()) + ": " +
                              message(boost::asio::error::connection_refused)));
    }
}

/// A request far larger than loopback's socket buffers, so that a peer that
/// reads nothing stalls its send.
struct HugeMessage
{
    using Buffer = std::vector<unsigned char>;
    // 64 << 20 is 67,108,864 bytes, or 64 MiB.
    static constexpr std::size_t SIZE = 64u << 20;
    static Buffer emptyBuffer() { return Buffer(SIZE, 0); }
    HugeMessage() = default;
    explicit HugeMessage(Buffer) {}
    Buffer data() const { return emptyBuffer(); }
};

struct HugeRequestService
{
    using RequestMessage = HugeMessage;
    using ResponseMessage = Message;
};

TEST(ClientErrorsForSends, ASendThatRunsOutOfTimeSaysSo)
{
    // The TCP connect succeeds without anyone accepting in user space, so the budget runs out in
    // the send step and not in the connect.
    RawListener stalled; // the kernel accepts; nobody reads
    networking::Networking net;
    networking::service::Client<HugeRequestService> client(net);
    const HugeMessage request;
    for (const Path path : {Path::blocking, Path::blockingOnLoop, Path::async}) {
        SCOPED_TRACE(nameOf(path));
        const auto ending = callBy(
            path,
            net,
            [&] {
                client.call("127.0.0.1", stalled.port(), request, pt::milliseconds(500));
            },
            [&](std::function<void(const error_code&)> done) {
                client.asyncCall("127.0.0.1",
                                 stalled.port(),
                                 request,
                                 pt::milliseconds(500),
                                 [done](const error_code& error, const Message&) {
                                     done(error);
                                 });
            });
        EXPECT_EQ(ending.code, boost::asio::error::operation_aborted);
        if (path != Path::async) {
            EXPECT_TRUE(reads(ending.what, timedOutText("send", "500 ms")));
        }
    }
}

/// A response type that refuses every response with an error of its own
/// that carries operation_aborted, as a time-out does.
struct RefusedResponse : boost::system::system_error
{
    // what() becomes "refused by the type: " plus the code's message. The separate type lets the
    // test tell this exception from a system_error the library throws with the same code.
    RefusedResponse() : boost::system::system_error(boost::asio::error::operation_aborted, "refused by the type") {}
};

struct RefusingMessage
{
    using Buffer = std::vector<unsigned char>;
    // Has the size of a real Message on the wire, so the server's answer fills it and the failure
    // comes from the constructor below, not from a short read.
    static Buffer emptyBuffer() { return Buffer(Message::WIRE_SIZE, 0); }
    RefusingMessage() = default;
    explicit RefusingMessage(Buffer) { throw RefusedResponse(); }
};

struct RefusingService
{
    using RequestMessage = Message;
    using ResponseMessage = RefusingMessage;
};

// The words are for the library's own steps: what the message type throws
// reaches the caller as the type threw it.
TEST(ClientErrorsForMessageTypes, WhatAResponseTypeThrowsIsNotWordedAsATimeOut)
{
    AnsweringServer server;
    networking::Networking net;
    networking::service::Client<RefusingService> client(net);
    for (const Path path : {Path::blocking, Path::blockingOnLoop}) {
        SCOPED_TRACE(nameOf(path));
        // Made anew in each round, since a promise can be set only once.
        std::promise<std::string> caught;
        // Does not use capture(), which would keep the code and text but not the exception's type.
        // RefusedResponse is caught first; anything else gets a prefix, and a normal return gives
        // "answered", so both fail the final comparison.
        auto call = [&] {
            try {
                client.call("127.0.0.1", server.port(), Message::followerRequest(3), pt::seconds(5));
                caught.set_value("answered");
            } catch (const RefusedResponse& refused) {
                caught.set_value(refused.what());
            } catch (const std::exception& other) {
                caught.set_value(std::string("another exception: ") + other.what());
            }
        };
        if (path == Path::blocking) {
            call();
        } else {
            boost::asio::post(net.getIoService(), call);
        }
        // On the blocking path the value is already set by now. The future still receives it,
        // because the promise's shared state holds the value until it is fetched.
        auto outcome = caught.get_future();
        ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready);
        EXPECT_TRUE(reads(outcome.get(), "refused by the type: " + message(boost::asio::error::operation_aborted)));
    }
}

} // namespace
