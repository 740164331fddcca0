// A message type may refuse bytes in its buffer constructor or fail to encode
// itself. On the server that costs one connection; on the client it reaches
// the caller.

#include <networking/Networking.hpp>
#include <networking/ServiceClient.hpp>
#include <networking/ServiceServer.hpp>

#include "ServerModes.hpp"
#include "TestSupport.hpp"

#include <boost/asio/error.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using boost::system::error_code;
using boost::system::system_error;

// An application's own error type: it must reach the error callback as itself.
struct Denied : system_error
{
    // The reason exists only in the derived object: copying a Denied into a plain system_error
    // would cut it off, which is how the tests can tell whether the thrown object itself arrived.
    Denied(error_code code, const char* what, int reason) : system_error(code, what), reason(reason) {}
    int reason;
};

// Four bytes: a version that must be 1, a value, two bytes of padding. Some
// values make it fail on purpose, each in its own way.
class StrictMessage
{
public:
    using Buffer = std::vector<unsigned char>;

    // Values meant to succeed must keep clear of these, and so must their echo: 0xEF would be
    // answered with 0xF0, which the client's decoder refuses.
    static constexpr unsigned char DECODER_SYSTEM_ERROR = 0xF0;
    static constexpr unsigned char DECODER_NON_STANDARD = 0xF1;
    // Such a message can be built and decoded; it is data() that throws. The same holds on the
    // client, so the tests send this value as raw bytes instead of through call().
    static constexpr unsigned char ENCODER_FAILS = 0xF2;
    static constexpr unsigned char DECODER_DENIES = 0xF3;
    static constexpr unsigned char ENCODER_DENIES = 0xF4;
    // An ordinary value to this class, which encodes and decodes it normally; the throw is in the
    // fixture's request callback.
    static constexpr unsigned char CALLBACK_DENIES = 0xF5;
    static constexpr unsigned char CALLBACK_SYSTEM_ERROR = 0xF6;

    // Accepts the failing values too, without throwing, so the server's callback can return a
    // message that fails later, on encoding.
    explicit StrictMessage(unsigned char value) : value(value) {}

    explicit StrictMessage(Buffer buffer)
    {
        // The size is tested first, so the indexing is only reached with four bytes present. The
        // padding is not looked at.
        if (buffer.size() != 4 || buffer[0] != 1) {
            throw std::runtime_error("bad version");
        }
        value = buffer[1];
        if (value == DECODER_SYSTEM_ERROR) {
            throw system_error(boost::asio::error::access_denied, "value refused");
        }
        if (value == DECODER_NON_STANDARD) {
            // An int is no std::exception, so a handler for that type would miss it; it takes a
            // catch-all to stop it.
            throw 42;
        }
        if (value == DECODER_DENIES) {
            throw Denied(boost::asio::error::access_denied, "decoder denies", 1);
        }
    }

    // Has the right size but version 0, so it would be refused if decoded without being filled in.
    static Buffer emptyBuffer() { return Buffer(4); }

    Buffer data() const
    {
        if (value == ENCODER_FAILS) {
            throw std::runtime_error("cannot encode");
        }
        if (value == ENCODER_DENIES) {
            throw Denied(boost::asio::error::no_permission, "encoder denies", 2);
        }
        // For value 10 this gives the bytes 1, 10, 0, 0, which the buffer constructor turns back
        // into value 10.
        return {1, value, 0, 0};
    }

    unsigned char getValue() const { return value; }

private:
    unsigned char value = 0;
};

struct StrictService
{
    using RequestMessage = StrictMessage;
    using ResponseMessage = StrictMessage;
};

using Server = networking::service::Server<StrictService>;
using Client = networking::service::Client<StrictService>;
using Bytes = std::vector<unsigned char>;

const boost::posix_time::time_duration CALL_BUDGET = boost::posix_time::seconds(5);

// The server answers every request with its value plus one, so each good peer
// can tell its own answer.
class RefusingServerTest : public ::testing::TestWithParam<ServerMode>
{
protected:
    // Copies the parts out while the callback still has the original error; storing it as a
    // system_error would lose the derived type and its reason.
    struct Report
    {
        error_code code;
        std::string what;
        int deniedReason; // -1 unless the report is a Denied
    };

    void SetUp() override
    {
        server = Server::create(net, GetParam().options<Server>());
        server->advertiseService(
            "127.0.0.1",
            0,
            [](const Server::Endpoint&, const StrictMessage& request) {
                // An ENCODER_* request comes back as itself, whose encoding
                // then fails; every other value is echoed plus one.
                const auto value = request.getValue();
                // Decoding has succeeded by now, so these two throws test the callback stage by
                // itself.
                if (value == StrictMessage::CALLBACK_DENIES) {
                    throw Denied(boost::asio::error::connection_refused, "callback denies", 3);
                }
                if (value == StrictMessage::CALLBACK_SYSTEM_ERROR) {
                    throw system_error(boost::asio::error::host_unreachable, "callback fails");
                }
                const bool encoderFails =
                    value == StrictMessage::ENCODER_FAILS || value == StrictMessage::ENCODER_DENIES;
                // A request of 10 comes back as 11. The sum is an int, hence the cast; 255 would
                // wrap round to 0.
                return StrictMessage(encoderFails ? value : static_cast<unsigned char>(value + 1));
            },
            [this](const system_error& error) {
                // The pointer form gives null instead of throwing when the error is not a Denied,
                // and null is recorded as -1.
                const auto* denied = dynamic_cast<const Denied*>(&error);
                // The test's own thread reads the list through snapshot() while the server may be
                // reporting, so both sides take this mutex.
                std::lock_guard<std::mutex> lock(mutex);
                reports.push_back({error.code(), error.what(), denied ? denied->reason : -1});
            });
        port = server->localEndpoint().port();
    }

    std::vector<Report> snapshot()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return reports;
    }

    void expectAnswered(unsigned char value)
    {
        const auto response = client.call("127.0.0.1", port, StrictMessage(value), CALL_BUDGET);
        // Compared as ints, without wrapping, so the value has to be below 255.
        EXPECT_EQ(response.getValue(), value + 1);
    }

    // Sends raw bytes; the server must close without a single response byte.
    void expectClosedUnanswered(const Bytes& request)
    {
        Fd peer = rawConnect(port);
        sendAll(peer.get(), request);
        // An empty read alone could also mean that the server is just silent, so the close is
        // checked separately.
        EXPECT_TRUE(receiveUpTo(peer.get(), 1).empty()) << "a response byte came";
        EXPECT_TRUE(peerClosed(peer.get(), 2s));
    }

    // Members are destroyed in reverse order: the server goes before its Networking, and the mutex
    // and the reports, which its error callback uses, go last. The client likewise goes before
    // clientNet.
    std::mutex mutex;
    std::vector<Report> reports;
    networking::Networking net;
    networking::Networking clientNet;
    Client client{clientNet};
    Server::Ptr server;
    uint16_t port = 0;
};

TEST_P(RefusingServerTest, EachRefusalCostsOneConnectionAndIsReportedOnce)
{
    // The code expected for exceptions that carry none of their own, such as a runtime_error or an
    // int; a system_error keeps its own code.
    const auto protocolError = boost::system::errc::make_error_code(boost::system::errc::protocol_error);
    struct Case
    {
        const char* name;
        Bytes request;
        error_code code;
        // Needs only to occur somewhere in the reported text, unlike the exact comparison in the
        // next test.
        std::string text;
    };
    const std::vector<Case> cases{
        {"decoder throws std::runtime_error", {0, 0, 0, 0}, protocolError, "bad version"},
        {"decoder throws system_error",
         {1, StrictMessage::DECODER_SYSTEM_ERROR, 0, 0},
         boost::asio::error::access_denied,
         "value refused"},
        {"decoder throws a non-standard exception",
         {1, StrictMessage::DECODER_NON_STANDARD, 0, 0},
         protocolError,
         ""},
        {"response encoding throws", {1, StrictMessage::ENCODER_FAILS, 0, 0}, protocolError, "cannot encode"},
    };

    // Grows by two per case, as the reports of the whole test pile up in one list: 2, 4, 6, 8.
    std::size_t expectedReports = 0;
    for (const auto& current : cases) {
        SCOPED_TRACE(current.name);
        // First thing after the previous case's good peers (the first case:
        // on a fresh server), then between two good peers.
        expectClosedUnanswered(current.request);
        expectAnswered(10);
        expectAnswered(20);
        expectClosedUnanswered(current.request);
        expectAnswered(30);
        expectedReports += 2;

        // Read without waiting: this relies on a refusal being reported before the good call after
        // it has been answered.
        const auto reported = snapshot();
        // Stops the test on a wrong count, since the loop below would otherwise index past the end
        // of a list that is too short.
        ASSERT_EQ(reported.size(), expectedReports);
        // The last two entries belong to this case: 0 and 1 for the first, 2 and 3 for the second.
        for (std::size_t i = expectedReports - 2; i < expectedReports; ++i) {
            EXPECT_EQ(reported[i].code, current.code);
            EXPECT_NE(reported[i].what.find(current.text), std::string::npos) << reported[i].what;
        }
    }
}

TEST_P(RefusingServerTest, ThrownSystemErrorsReachTheErrorCallbackAsTheObjectThrown)
{
    struct Case
    {
        const char* name;
        unsigned char value;
        error_code code;
        // Built from a system_error with the same code and text, because what() adds the code's
        // message to the text given.
        std::string what;
        int deniedReason;
    };
    const std::vector<Case> cases{
        {"decoder throws a derived system_error",
         StrictMessage::DECODER_DENIES,
         boost::asio::error::access_denied,
         system_error(boost::asio::error::access_denied, "decoder denies").what(),
         1},
        {"response encoding throws a derived system_error",
         StrictMessage::ENCODER_DENIES,
         boost::asio::error::no_permission,
         system_error(boost::asio::error::no_permission, "encoder denies").what(),
         2},
        {"request callback throws a derived system_error",
         StrictMessage::CALLBACK_DENIES,
         boost::asio::error::connection_refused,
         system_error(boost::asio::error::connection_refused, "callback denies").what(),
         3},
        {"request callback throws a plain system_error",
         StrictMessage::CALLBACK_SYSTEM_ERROR,
         boost::asio::error::host_unreachable,
         system_error(boost::asio::error::host_unreachable, "callback fails").what(),
         -1},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& current = cases[i];
        SCOPED_TRACE(current.name);
        // One refusal per case here, so case i must leave i + 1 reports, with its own at index i.
        expectClosedUnanswered({1, current.value, 0, 0});
        expectAnswered(10);

        const auto reported = snapshot();
        ASSERT_EQ(reported.size(), i + 1);
        EXPECT_EQ(reported[i].code, current.code);
        EXPECT_EQ(reported[i].what, current.what);
        // Shows that the object was passed on undamaged: a copy made as system_error would give -1
        // in place of 1, 2 or 3.
        EXPECT_EQ(reported[i].deniedReason, current.deniedReason);
    }
}

TEST_P(RefusingServerTest, RefusedRequestsAmongConcurrentGoodCallersCostOnlyThemselves)
{
    constexpr int CALLERS = 3;
    constexpr int CALLS_EACH = 20;
    std::atomic<int> answered{0};
    std::vector<std::thread> callers;
    for (int caller = 0; caller < CALLERS; ++caller) {
        callers.emplace_back([&, caller] {
            for (int i = 0; i < CALLS_EACH; ++i) {
                // Caller 1 in round 5 sends 25 and expects 26. The values run from 0 to 59, each
                // sent once, so an answer meant for another call would not match, and none of them
                // is a failing value.
                const auto value = static_cast<unsigned char>(caller * CALLS_EACH + i);
                if (client.call("127.0.0.1", port, StrictMessage(value), CALL_BUDGET).getValue() ==
                    value + 1) {
                    ++answered;
                }
            }
        });
    }
    constexpr int REFUSED = 10;
    for (int i = 0; i < REFUSED; ++i) {
        // Version 2 is refused by the decoder. These go out from the test's thread while the
        // callers are still at work on the same server.
        expectClosedUnanswered({2, 0, 0, 0});
    }
    for (auto& caller : callers) {
        caller.join();
    }

    EXPECT_EQ(answered.load(), CALLERS * CALLS_EACH);
    // The last report may still be on its way, so this waits for at least ten; the exact count is
    // checked after the pause.
    ASSERT_TRUE(eventually([&] {
        return snapshot().size() >= REFUSED;
    }));
    std::this_thread::sleep_for(100ms); // a duplicate report would come now
    EXPECT_EQ(snapshot().size(), static_cast<std::size_t>(REFUSED));
}

INSTANTIATE_TEST_SUITE_P(BothModes,
                         RefusingServerTest,
                         ::testing::Values(ONE_AT_A_TIME, CONCURRENT),
                         modeName);

// The client builds the response on the caller's thread, so what the message
// type throws reaches the caller of call() as it is.
TEST(RefusingClientTest, RefusedResponseReachesTheCallerAsThrown)
{
    RawListener listener;
    // Stands in for a server: it takes the whole request, answers, then waits up to 2 s for the
    // client to close before its own end goes away.
    std::thread peer([&listener] {
        Fd connection = listener.accept();
        receiveUpTo(connection.get(), 4);
        // Full length but version 0, so the transfer succeeds and it is the client's decoding that
        // throws.
        sendAll(connection.get(), {0, 9, 0, 0});
        peerClosed(connection.get(), 2s);
    });

    networking::Networking net;
    Client client(net);
    try {
        client.call("127.0.0.1", listener.port(), StrictMessage(1), CALL_BUDGET);
        ADD_FAILURE() << "a refused response was returned";
    } catch (const system_error& error) {
        ADD_FAILURE() << "reported as a network failure: " << error.what();
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "bad version");
    }
    // Reached whether the call returned or threw one of the two expected types; a thread still
    // joinable when destroyed would end the program.
    peer.join();
}

} // namespace
