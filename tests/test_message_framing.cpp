// message::receive of a type framed by its head: the head first, then the
// rest into the same buffer, against a size limit that is checked before the
// buffer grows and before a byte of the rest is read; the timeout bounds the
// whole message. On the caller's thread and inside a handler of the loop,
// which take different ways to the socket.
#include <networking/Message.hpp>

#include <networking/Bytes.hpp>
#include <networking/Networking.hpp>

#include "AllocationWatch.hpp"
#include "PlatoonCreateNetworkMessage.hpp"
#include "ShortMessage.hpp"
#include "TestSupport.hpp"
#include "TestWaitPolicy.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using boost::asio::ip::tcp;
using networking::Networking;
using networking::message::Bytes;
using testsupport::ShortMessage;
namespace pt = boost::posix_time;
namespace message = networking::message;
using Wire = std::vector<unsigned char>;
using namespace std::chrono_literals;

constexpr std::size_t DEFAULT_LIMIT = message::DEFAULT_MAX_MESSAGE_SIZE;

// A type whose head announces more than any std::size_t can count with it.
class Boundless
{
public:
    using Buffer = std::vector<unsigned char>;
    static Buffer emptyBuffer() { return Buffer(1); }
    static std::size_t remainingSize(const Buffer&) { return std::numeric_limits<std::size_t>::max(); }
    explicit Boundless(Buffer) {}
};

Wire wireOf(const std::string& payload)
{
    return Bytes::of(payload).data();
}

Wire concat(Wire first, const Wire& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

/// What a receive came to: a message, or the code and text of a failure.
template <typename Message> struct Received
{
    std::optional<Message> message;
    std::optional<std::string> payload() const
    {
        return message ? std::optional<std::string>(std::string(message->payload())) : std::nullopt;
    }
    boost::system::error_code code;
    std::string what;
    bool invalidArgument = false;
    double seconds = 0;
};

enum class Thread
{
    caller,
    loop,
};

void PrintTo(Thread thread, std::ostream* out)
{
    *out << (thread == Thread::caller ? "the caller's thread" : "the loop thread");
}

/// A socket on the context's loop, connected to a raw loopback peer, and
/// receives on the thread the test's parameter names.
class FramedReceive : public testing::TestWithParam<Thread>
{
protected:
    void SetUp() override
    {
        socket.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), listener.port()));
        peer = listener.accept();
        ASSERT_TRUE(peer.valid());
    }

    /// Runs `step` on the thread of the test's parameter.
    template <typename Result> Result onThread(const std::function<Result()>& step)
    {
        if (GetParam() == Thread::caller) {
            return step();
        }
        std::promise<Result> result;
        boost::asio::post(net.getIoService(), [&] {
            result.set_value(step());
        });
        return result.get_future().get();
    }

    template <typename Message, typename Timeout>
    Received<Message> receive(const Timeout& timeout, std::size_t maxSize = DEFAULT_LIMIT)
    {
        return onThread<Received<Message>>([&] {
            Received<Message> outcome;
            const auto started = testsupport::Clock::now();
            try {
                outcome.message.emplace(message::receive<Message>(net, socket, timeout, maxSize));
            } catch (const boost::system::system_error& error) {
                outcome.code = error.code();
                outcome.what = error.what();
            } catch (const std::invalid_argument& error) {
                outcome.invalidArgument = true;
                outcome.what = error.what();
            }
            outcome.seconds = testsupport::secondsSince(started);
            return outcome;
        });
    }

    /// What is left on the socket for a reader after a receive.
    Wire unread(std::size_t count)
    {
        Wire bytes(count);
        boost::asio::read(socket, boost::asio::buffer(bytes));
        return bytes;
    }

    Networking net{testsupport::testWaitPolicy()};
    testsupport::RawListener listener;
    tcp::socket socket{net.getIoService()};
    testsupport::Fd peer;
};

TEST_P(FramedReceive, HeadAndRestArriveInPiecesIntoOneBuffer)
{
    const std::size_t sizes[] = {0, 1, 100000};
    for (const auto size : sizes) {
        SCOPED_TRACE(size);
        const std::string payload(size, 'p');
        const auto wire = wireOf(payload);
        // The head in two pieces, then the rest in two.
        std::thread sender([&] {
            const std::size_t cuts[] = {0, 2, 4, 4 + size / 2, wire.size()};
            for (std::size_t piece = 0; piece + 1 < std::size(cuts); ++piece) {
                testsupport::sendAll(peer.get(), Wire(wire.begin() + cuts[piece], wire.begin() + cuts[piece + 1]));
                std::this_thread::sleep_for(20ms);
            }
        });
        std::optional<Received<Bytes>> received;
        std::size_t bigBlocks = 0;
        {
            const testsupport::AllocationWatch watch(size);
            received = receive<Bytes>(pt::seconds(5));
            bigBlocks = watch.counted();
        }
        sender.join();
        EXPECT_EQ(received->payload(), payload) << received->what;
        if (size >= 1000 && testsupport::AllocationWatch::sees()) {
            // The buffer it was read into is the message: one block of its size.
            EXPECT_EQ(bigBlocks, 1u);
        }
    }
}

TEST_P(FramedReceive, BackToBackMessagesArriveOneByOne)
{
    testsupport::sendAll(peer.get(), concat(concat(wireOf("first"), wireOf("")), wireOf("third")));
    EXPECT_EQ(receive<Bytes>(pt::seconds(2)).payload(), "first");
    EXPECT_EQ(receive<Bytes>(pt::seconds(2)).payload(), "");
    EXPECT_EQ(receive<Bytes>(2s).payload(), "third");
}

TEST_P(FramedReceive, AStringBufferTakesTheRestAsAVectorDoes)
{
    const std::string payload(3000, 's');
    const auto sent = ShortMessage::of(payload).data();
    testsupport::sendAll(peer.get(), Wire(sent.begin(), sent.end()));
    EXPECT_EQ(receive<ShortMessage>(pt::seconds(2)).payload(), payload);
}

// The limit counts the head. A message beyond it is refused once its head is
// in: nothing of the rest is read (it is still there for a reader) and no
// room is made for it.
TEST_P(FramedReceive, AMessageBeyondTheLimitIsRefusedAfterItsHead)
{
    const struct
    {
        const char* name;
        std::size_t payload;
        std::size_t limit;
        bool refused;
    } cases[] = {
        {"exactly the limit", 96, 100, false},
        {"one byte over", 97, 100, true},
        {"empty, exactly the limit", 0, 4, false},
        {"empty, over the limit", 0, 3, true},
        {"one byte, the smallest limit", 0, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string payload(c.payload, 'x');
        testsupport::sendAll(peer.get(), wireOf(payload));
        const auto received = receive<Bytes>(pt::seconds(2), c.limit);
        if (!c.refused) {
            EXPECT_EQ(received.payload(), payload);
            continue;
        }
        EXPECT_FALSE(received.message);
        EXPECT_EQ(received.code, boost::asio::error::message_size);
        EXPECT_NE(received.what.find("message of " + std::to_string(4 + c.payload) +
                                     " bytes exceeds the limit of " + std::to_string(c.limit)),
                  std::string::npos)
            << received.what;
        EXPECT_EQ(unread(c.payload), Wire(c.payload, 'x'));
    }
}

TEST_P(FramedReceive, AHeadAnnouncingTheMostIsRefusedWithoutRoomForIt)
{
    testsupport::sendAll(peer.get(), {0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b'});
    std::optional<Received<Bytes>> received;
    std::size_t largest = 0;
    {
        const testsupport::AllocationWatch watch;
        received = receive<Bytes>(pt::seconds(2));
        largest = watch.largest();
    }
    EXPECT_EQ(received->code, boost::asio::error::message_size);
    EXPECT_NE(received->what.find("message of 4294967299 bytes exceeds the limit of 4194304"), std::string::npos)
        << received->what;
    if (testsupport::AllocationWatch::sees()) {
        EXPECT_LT(largest, DEFAULT_LIMIT);
    }
    EXPECT_EQ(unread(2), (Wire{'a', 'b'}));

    // A head whose sum with the rest no std::size_t holds.
    testsupport::sendAll(peer.get(), {7});
    const auto boundless = [&] {
        try {
            message::receive<Boundless>(net, socket, pt::seconds(2));
        } catch (const boost::system::system_error& error) {
            EXPECT_EQ(error.code(), boost::asio::error::message_size);
            return std::string(error.what());
        }
        return std::string("received");
    }();
    EXPECT_NE(boundless.find("message of more than 18446744073709551615 bytes exceeds the limit of 4194304"),
              std::string::npos)
        << boundless;
}

TEST_P(FramedReceive, ALimitOfZeroIsRefusedBeforeAnythingIsRead)
{
    testsupport::sendAll(peer.get(), wireOf("kept"));
    const auto received = receive<Bytes>(pt::seconds(2), 0);
    EXPECT_TRUE(received.invalidArgument);
    EXPECT_EQ(received.what, "message::receive() given maxSize == 0");
    EXPECT_EQ(receive<Bytes>(pt::seconds(2)).payload(), "kept");
}

// A fixed size is its type's author's choice: no limit applies to it.
TEST_P(FramedReceive, AFixedSizeMessageIsReadWhateverTheLimit)
{
    const auto sent = protocol::PlatoonCreateNetworkMessage::acceptResponse(7, 42);
    testsupport::sendAll(peer.get(), sent.data());
    const auto received =
        message::receive<protocol::PlatoonCreateNetworkMessage>(net, socket, pt::seconds(2), std::size_t(1));
    EXPECT_EQ(received.getPlatoonId(), 42u);
}

TEST_P(FramedReceive, WhatRemainingSizeThrowsPassesOnAndBuildsNoMessage)
{
    const auto head = ShortMessage::headOf(0x8001);
    testsupport::sendAll(peer.get(), {static_cast<unsigned char>(head[0]), static_cast<unsigned char>(head[1]), 'z'});
    const auto builtBefore = ShortMessage::built.load();
    try {
        message::receive<ShortMessage>(net, socket, pt::seconds(2));
        ADD_FAILURE() << "a refused head was taken";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "ShortMessage: reserved bit set in the head");
    }
    EXPECT_EQ(ShortMessage::built.load(), builtBefore);
}

TEST_P(FramedReceive, APeerThatClosesInTheRestIsEndOfFile)
{
    const auto wire = wireOf(std::string(100, 'r'));
    testsupport::sendAll(peer.get(), Wire(wire.begin(), wire.begin() + 54));
    peer.reset();
    const auto received = receive<Bytes>(pt::seconds(5));
    EXPECT_FALSE(received.message);
    EXPECT_EQ(received.code, boost::asio::error::eof);
    EXPECT_LT(received.seconds, 2.5);
}

// The head comes late, then the rest a byte at a time: the timeout that
// started with the receive ends it, not one that starts again for the rest
// (which would end it at 1.8 s) or with each byte (never before the drip).
TEST_P(FramedReceive, TheTimeoutBoundsTheWholeMessage)
{
    constexpr auto timeout = 1000ms;
    std::atomic<bool> stop{false};
    std::thread dripper([&] {
        std::this_thread::sleep_for(timeout * 8 / 10);
        testsupport::sendAll(peer.get(), {0, 0, 0, 200});
        for (int i = 0; i < 200 && !stop; ++i) {
            std::this_thread::sleep_for(25ms);
            if (::send(peer.get(), "d", 1, MSG_NOSIGNAL) != 1) {
                break;
            }
        }
    });
    const auto received = receive<Bytes>(timeout);
    stop = true;
    dripper.join();
    EXPECT_FALSE(received.message);
    EXPECT_EQ(received.code, boost::asio::error::operation_aborted) << received.what;
    EXPECT_GE(received.seconds, 0.99);
    EXPECT_LT(received.seconds, 1.6);
}

// data() returns the wire form by reference: sending it copies nothing.
TEST_P(FramedReceive, SendingAMessageThatRefersToItsBytesCopiesNothing)
{
    if (!testsupport::AllocationWatch::sees()) {
        GTEST_SKIP() << "this sanitizer's operator new cannot be watched";
    }
    const auto sent = Bytes::of(std::string(1 << 20, 'b'));
    std::future<Wire> arrived = std::async(std::launch::async, [&] {
        return testsupport::receiveUpTo(peer.get(), sent.data().size() + 1, 10s);
    });
    std::size_t bigBlocks = 0;
    {
        const testsupport::AllocationWatch watch(1 << 20);
        bigBlocks = onThread<std::size_t>([&] {
            message::send(net, socket, sent, pt::seconds(10));
            return watch.counted();
        });
    }
    socket.close();
    EXPECT_EQ(bigBlocks, 0u);
    EXPECT_TRUE(arrived.get() == sent.data());
}

INSTANTIATE_TEST_SUITE_P(OnEitherThread,
                         FramedReceive,
                         testing::Values(Thread::caller, Thread::loop),
                         [](const testing::TestParamInfo<Thread>& info) {
                             return info.param == Thread::caller ? "CallerThread" : "LoopThread";
                         });

} // namespace
