/*
 * Checks the blocking connect, read and write helpers that take a timeout, against raw loopback
 * peers. The parameterized tests run each operation twice, once on the test's own thread and once
 * inside a handler on the loop thread, and compare the error code it ends with. Errors travel as
 * thrown system_error exceptions, which codeOf() turns back into codes, and outcomeOf() carries
 * them across threads through a promise. The last two tests post their own handlers, to see what
 * happens to waiting reads when the loop goes away and when one wait is nested in another.
 */
#include <networking/Utils.hpp>

#include <networking/Networking.hpp>

#include "TestSupport.hpp"
#include "TestWaitPolicy.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using boost::asio::ip::tcp;
using networking::Networking;
using testsupport::Clock;
using testsupport::secondsSince;
namespace pt = boost::posix_time;
namespace utils = networking::utils;
using Bytes = std::vector<unsigned char>;

tcp::endpoint loopbackEndpoint(uint16_t port)
{
    return tcp::endpoint(boost::asio::ip::address_v4::loopback(), port);
}

// Where the operation under test runs: on the thread of the test, or as a handler on the loop that
// also has to complete it.
enum class Caller
{
    Foreign,
    Loop
};

std::string callerName(const testing::TestParamInfo<Caller>& info)
{
    return info.param == Caller::Foreign ? "ForeignThread" : "LoopThread";
}

/// Runs `operation` here and returns the code of the system_error it threw
/// (success if none).
template <typename Operation> boost::system::error_code codeOf(Operation&& operation)
{
    // Only system_error becomes a code; another exception passes through, so it is not mistaken
    // for an expected outcome.
    try {
        operation();
    } catch (const boost::system::system_error& error) {
        return error.code();
    }
    return {};
}

/// codeOf() on this thread or as a handler on the loop thread.
template <typename Operation>
boost::system::error_code outcomeOf(Caller caller, Networking& net, Operation operation)
{
    // Capturing `operation` by reference is enough, because this function does not return before
    // the operation has ended, on either path.
    auto run = [&operation] {
        return codeOf(operation);
    };
    if (caller == Caller::Foreign) {
        return run();
    }
    std::promise<boost::system::error_code> outcome;
    auto future = outcome.get_future();
    boost::asio::post(net.getIoService(), [&] {
        // An exception that codeOf() lets through would otherwise escape into the loop and leave
        // the promise unset. Stored here, it is thrown again by future.get() on the test's thread.
        try {
            outcome.set_value(run());
        } catch (...) {
            outcome.set_exception(std::current_exception());
        }
    });
    return future.get();
}

class TimedOperations : public testing::TestWithParam<Caller>
{
protected:
    boost::system::error_code outcome(const std::function<void()>& operation)
    {
        return outcomeOf(GetParam(), net, operation);
    }

    // Setup step that runs on the test's thread whatever the parameter is. A failure throws and so
    // ends the test, instead of being compared as an outcome.
    void connectTo(tcp::socket& target, uint16_t port)
    {
        const std::vector<tcp::endpoint> endpoints{loopbackEndpoint(port)};
        utils::connect(net, target, endpoints.begin(), endpoints.end(), pt::seconds(5));
    }

    Networking net{testsupport::testWaitPolicy()};
    // Declared after `net`, so it is destroyed first, while the io service it belongs to still
    // exists.
    tcp::socket socket{net.getIoService()};
};

TEST_P(TimedOperations, ConnectWriteAndReadSucceed)
{
    testsupport::RawListener listener;
    tcp::resolver resolver(net.getIoService());
    const auto resolved = resolver.resolve("127.0.0.1",
                                           std::to_string(listener.port()),
                                           tcp::resolver::numeric_host | tcp::resolver::numeric_service);

    // The form over a resolved list, from its first entry to its end.
    ASSERT_FALSE(outcome([&] {
        utils::connect(net, socket, resolved.begin(), pt::seconds(5));
    }));
    auto peer = listener.accept();
    ASSERT_TRUE(peer.valid());

    const Bytes sent{1, 2, 3, 0xFE, 0xFF};
    ASSERT_FALSE(outcome([&] {
        utils::write(net, socket, boost::asio::buffer(sent), pt::seconds(5));
    }));
    EXPECT_EQ(testsupport::receiveUpTo(peer.get(), sent.size()), sent);

    const Bytes reply{9, 8, 7, 6, 5, 4};
    testsupport::sendAll(peer.get(), reply);
    // Exactly as long as the reply: the read ends once the buffer is full, without the peer having
    // to close.
    Bytes received(reply.size());
    ASSERT_FALSE(outcome([&] {
        utils::read(net, socket, boost::asio::buffer(received), pt::seconds(5));
    }));
    EXPECT_EQ(received, reply);
    EXPECT_TRUE(socket.is_open());
}

TEST_P(TimedOperations, RefusedConnectFailsWellBeforeTheTimeout)
{
    testsupport::RefusingPort refusing;
    const auto start = Clock::now();
    EXPECT_EQ(outcome([&] {
                  connectTo(socket, refusing.port());
              }),
              boost::asio::error::connection_refused);
    // Half of the 5 s timeout, so passing shows that the refusal itself ended the connect and not
    // the deadline.
    EXPECT_LT(secondsSince(start), 2.5);
}

TEST_P(TimedOperations, PeerClosingBeforeTheBufferIsFullGivesEndOfFile)
{
    testsupport::RawListener listener;
    connectTo(socket, listener.port());
    auto peer = listener.accept();
    ASSERT_TRUE(peer.valid());
    // Five of the nine bytes the read asks for, then a close: the four missing bytes can no longer
    // come, so the read must fail instead of returning a partly filled buffer.
    testsupport::sendAll(peer.get(), {1, 2, 3, 4, 5});
    peer.reset();

    Bytes buffer(9);
    const auto start = Clock::now();
    EXPECT_EQ(outcome([&] {
                  utils::read(net, socket, boost::asio::buffer(buffer), pt::seconds(5));
              }),
              boost::asio::error::eof);
    EXPECT_LT(secondsSince(start), 2.5);
}

TEST_P(TimedOperations, IdlePeerTimesOutAndTheSocketIsClosed)
{
    testsupport::RawListener listener;
    connectTo(socket, listener.port());
    auto peer = listener.accept();
    ASSERT_TRUE(peer.valid());

    Bytes buffer(9);
    const auto start = Clock::now();
    EXPECT_EQ(outcome([&] {
                  utils::read(net, socket, boost::asio::buffer(buffer), pt::milliseconds(300));
              }),
              boost::asio::error::operation_aborted);
    const double took = secondsSince(start);
    // The lower bound sits a little under the 300 ms timeout to leave room for timer differences;
    // the upper one allows for a slow machine but still catches a read that hangs.
    EXPECT_GE(took, 0.25);
    EXPECT_LT(took, 3.0);
    EXPECT_FALSE(socket.is_open());
    // The peer sees the close as well, so the connection is really gone and not just marked closed
    // on this side.
    EXPECT_TRUE(testsupport::peerClosed(peer.get(), std::chrono::seconds(2)));
}

TEST_P(TimedOperations, EmptyEndpointRangeGivesNotFound)
{
    const std::vector<tcp::endpoint> none;
    EXPECT_EQ(outcome([&] {
                  utils::connect(net, socket, none.begin(), none.end(), pt::seconds(1));
              }),
              boost::asio::error::not_found);
    // A default constructed resolver iterator is the end iterator, so this form too gets an empty
    // range and has nothing to try.
    EXPECT_EQ(outcome([&] {
                  utils::connect(
                      net, socket, boost::asio::ip::basic_resolver_iterator<tcp>(), pt::seconds(1));
              }),
              boost::asio::error::not_found);
}

TEST_P(TimedOperations, EndpointsAreTriedInOrder)
{
    testsupport::RefusingPort refusing;
    testsupport::RefusingPort alsoRefusing;
    testsupport::RawListener first;
    testsupport::RawListener second;

    const struct
    {
        const char* name;
        std::vector<uint16_t> ports;
        boost::system::error_code expected;
        // The listener that must get the connection, or null when the connect is expected to fail.
        const testsupport::RawListener* accepting;
    } cases[] = {
        {"refused, then listening", {refusing.port(), first.port()}, {}, &first},
        {"two listening", {first.port(), second.port()}, {}, &first},
        {"all refused",
         {refusing.port(), alsoRefusing.port()},
         boost::asio::error::connection_refused,
         nullptr},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        std::vector<tcp::endpoint> endpoints;
        for (auto port : entry.ports) {
            endpoints.push_back(loopbackEndpoint(port));
        }
        // A new socket for each case, since a successful connect leaves the previous one open and
        // connected.
        tcp::socket attempt(net.getIoService());
        EXPECT_EQ(outcome([&] {
                      utils::connect(net, attempt, endpoints.begin(), endpoints.end(), pt::seconds(5));
                  }),
                  entry.expected);
        if (entry.accepting) {
            // The remote port tells which endpoint of the list was used. Accepting the connection
            // also takes it out of the listener's queue, so the next case that expects `first`
            // cannot pick up an old one.
            EXPECT_EQ(attempt.remote_endpoint().port(), entry.accepting->port());
            EXPECT_TRUE(entry.accepting->accept().valid());
        }
        // The later listener is never reached once an earlier one accepted.
        EXPECT_FALSE(second.accept(std::chrono::milliseconds(50)).valid());
    }
}

// However short the timeout, the operation is started before the deadline can
// close the socket, so it neither hangs nor races with the close.
TEST_P(TimedOperations, NonPositiveAndTinyTimeoutsStillBoundTheOperation)
{
    // The expected abort needs a connect that stays pending. An ordinary loopback listener could
    // complete it before a deadline of one microsecond is acted on.
    testsupport::FullListener unanswering;
    testsupport::RawListener listener;
    const struct
    {
        const char* name;
        pt::time_duration timeout;
    } cases[] = {
        {"zero", pt::seconds(0)},
        {"minus one second", pt::seconds(-1)},
        {"one microsecond", pt::microseconds(1)},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        const std::vector<tcp::endpoint> endpoints{loopbackEndpoint(unanswering.port())};
        tcp::socket connecting(net.getIoService());
        auto start = Clock::now();
        EXPECT_EQ(outcome([&] {
                      utils::connect(net, connecting, endpoints.begin(), endpoints.end(), entry.timeout);
                  }),
                  boost::asio::error::operation_aborted);
        EXPECT_LT(secondsSince(start), 1.0);

        tcp::socket reading(net.getIoService());
        // The setup connect has its own 5 s timeout; only the read below gets the tiny one. The
        // peer then sends nothing, so the read can end only through its deadline.
        connectTo(reading, listener.port());
        auto peer = listener.accept();
        ASSERT_TRUE(peer.valid());
        Bytes buffer(9);
        start = Clock::now();
        EXPECT_EQ(outcome([&] {
                      utils::read(net, reading, boost::asio::buffer(buffer), entry.timeout);
                  }),
                  boost::asio::error::operation_aborted);
        EXPECT_LT(secondsSince(start), 1.0);
        EXPECT_FALSE(reading.is_open());
    }
}

// A timeout of zero or less is over before the operation begins: from any
// thread it ends at once with operation_aborted, and the peer sees nothing,
// not even when the operation could have completed without waiting.
TEST_P(TimedOperations, NonPositiveTimeoutsEndAtOnceWithoutTouchingThePeer)
{
    const struct
    {
        const char* name;
        pt::time_duration timeout;
    } cases[] = {
        {"zero", pt::seconds(0)},
        {"minus one second", pt::seconds(-1)},
        {"negative infinity", pt::neg_infin},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // A new listener for each case, so that a connection left in the queue by an earlier one
        // cannot be taken for one made here.
        testsupport::RawListener listener;
        const std::vector<tcp::endpoint> endpoints{loopbackEndpoint(listener.port())};
        tcp::socket connecting(net.getIoService());
        EXPECT_EQ(outcome([&] {
                      utils::connect(net, connecting, endpoints.begin(), endpoints.end(), entry.timeout);
                  }),
                  boost::asio::error::operation_aborted);
        // The system completes a loopback handshake before anyone calls accept, so a connect that
        // had begun would leave a connection waiting here.
        EXPECT_FALSE(listener.accept(std::chrono::milliseconds(100)).valid()) << "a connection was made";

        tcp::socket connected(net.getIoService());
        connectTo(connected, listener.port());
        auto peer = listener.accept();
        ASSERT_TRUE(peer.valid());
        const Bytes sent{1, 2, 3};
        EXPECT_EQ(outcome([&] {
                      utils::write(net, connected, boost::asio::buffer(sent), entry.timeout);
                  }),
                  boost::asio::error::operation_aborted);
        // The socket is closed even though no byte was written, so a caller cannot go on using it
        // after the timeout.
        EXPECT_FALSE(connected.is_open());
        EXPECT_TRUE(testsupport::receiveUpTo(peer.get(), 1, std::chrono::milliseconds(100)).empty())
            << "bytes were sent";

        // Bytes wait to be read: a read that began would consume them.
        tcp::socket reading(net.getIoService());
        connectTo(reading, listener.port());
        auto writer = listener.accept();
        ASSERT_TRUE(writer.valid());
        testsupport::sendAll(writer.get(), {7, 8});
        unsigned char available = 0;
        // MSG_PEEK looks at the first byte without removing it, and MSG_DONTWAIT makes each try
        // return at once so that the check can be repeated. Once it succeeds, data is there and
        // the read below would have something to take.
        ASSERT_TRUE(testsupport::eventually([&] {
            return ::recv(reading.native_handle(), &available, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
        }));
        Bytes buffer(2);
        EXPECT_EQ(outcome([&] {
                      utils::read(net, reading, boost::asio::buffer(buffer), entry.timeout);
                  }),
                  boost::asio::error::operation_aborted);
        // The buffer starts as zeros, so a 7 or 8 in it would show that the read took data.
        EXPECT_EQ(buffer, Bytes(2, 0)) << "bytes were consumed";
    }
}

INSTANTIATE_TEST_SUITE_P(Callers,
                         TimedOperations,
                         testing::Values(Caller::Foreign, Caller::Loop),
                         callerName);

TEST(TimedOperationsOnTheLoop, StoppedLoopGivesWouldBlock)
{
    testsupport::RawListener listener;
    // Held by pointer so that the test can destroy the Networking at a chosen moment, while the
    // read is still waiting.
    auto net = std::make_unique<Networking>(testsupport::testWaitPolicy());
    std::atomic<bool> reading{false};
    std::promise<boost::system::error_code> outcome;
    auto future = outcome.get_future();

    // The handler gets a plain copy of the pointer, because net.reset() clears `net` before it
    // destroys the object, and the handler is still running then.
    boost::asio::post(net->getIoService(), [&, raw = net.get()] {
        // The socket lives inside the handler, which ends before the loop goes.
        tcp::socket socket(raw->getIoService());
        socket.connect(loopbackEndpoint(listener.port()));
        Bytes buffer(9);
        // Set just before the read starts, so the flag alone does not prove that it waits; the
        // short sleep on the test's thread gives it time to get there.
        reading = true;
        outcome.set_value(codeOf([&] {
            utils::read(*raw, socket, boost::asio::buffer(buffer), pt::seconds(10));
        }));
    });
    auto peer = listener.accept();
    ASSERT_TRUE(peer.valid());
    ASSERT_TRUE(testsupport::eventually([&] {
        return reading.load();
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    const auto start = Clock::now();
    net.reset();
    // Below the read's 10 s timeout, so it was the end of the loop that released the read and not
    // its deadline.
    EXPECT_LT(secondsSince(start), 5.0);
    // Waiting zero seconds only asks whether the result is already there: the handler must have
    // finished by the time the Networking is destroyed, since it uses that object and locals of
    // this test.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    // A code of its own, distinct from the operation_aborted of a timeout, tells the caller that
    // the loop stopped.
    EXPECT_EQ(future.get(), boost::asio::error::would_block);
}

// A read called on the loop thread keeps running other handlers while it waits. The second read
// therefore starts inside the first one's wait, and the first cannot return until the second has
// left the stack.
TEST(TimedOperationsOnTheLoop, WaitingReadsReturnLastInFirstOut)
{
    testsupport::RawListener listener;
    Networking net{testsupport::testWaitPolicy()};
    tcp::socket first(net.getIoService());
    tcp::socket second(net.getIoService());
    first.connect(loopbackEndpoint(listener.port()));
    auto firstPeer = listener.accept();
    second.connect(loopbackEndpoint(listener.port()));
    auto secondPeer = listener.accept();
    ASSERT_TRUE(firstPeer.valid() && secondPeer.valid());

    std::mutex mutex;
    std::vector<std::string> events;
    // Events are added on the loop thread and read on the test's thread, hence the lock here and
    // in snapshot().
    auto record = [&](std::string event) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(std::move(event));
    };
    auto snapshot = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    };
    auto readOn = [&](tcp::socket& socket, const std::string& name) {
        // `name` is copied because the parameter refers to a temporary string that is gone before
        // the handler runs. The sockets outlive the handlers, so a reference is enough for them.
        return [&, name] {
            Bytes buffer(3);
            record(name + " waits");
            const auto code = codeOf([&] {
                utils::read(net, socket, boost::asio::buffer(buffer), pt::seconds(10));
            });
            record(name + (code ? " failed" : " returned"));
        };
    };
    boost::asio::post(net.getIoService(), readOn(first, "first"));
    boost::asio::post(net.getIoService(), readOn(second, "second"));
    // Two events mean that both reads have begun. If the first blocked the loop, the second could
    // never record its own.
    ASSERT_TRUE(testsupport::eventually([&] {
        return snapshot().size() == 2;
    }));

    // The first read completes, but its wait is below the second one's.
    testsupport::sendAll(firstPeer.get(), {1, 2, 3});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Still only the two waits: the first read has its three bytes but cannot return yet.
    EXPECT_EQ(snapshot().size(), 2u);

    testsupport::sendAll(secondPeer.get(), {4, 5, 6});
    ASSERT_TRUE(testsupport::eventually([&] {
        return snapshot().size() == 4;
    }));
    // Sending to the second peer ends the inner read, and the outer one follows at once with the
    // bytes it already had. A timeout or error would show up as "failed" here.
    EXPECT_EQ(snapshot(),
              (std::vector<std::string>{"first waits", "second waits", "second returned", "first returned"}));
}

} // namespace
