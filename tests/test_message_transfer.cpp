/*
 * Checks the blocking send and receive of single messages over a real loopback TCP connection. The
 * fixture pairs a socket on the Networking's loop with a raw peer, so each test drives one end
 * through the message functions and writes, reads or closes the other directly. Between them the
 * tests cover refused timeouts, message boundaries in the byte stream, the exact bytes sent and a
 * connection that ends mid-message.
 */
#include <networking/Message.hpp>

#include <networking/Networking.hpp>

#include "PlatoonCreateNetworkMessage.hpp"
#include "TestSupport.hpp"
#include "TestWaitPolicy.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using boost::asio::ip::tcp;
using networking::Networking;
using protocol::PlatoonCreateNetworkMessage;
namespace pt = boost::posix_time;
namespace message = networking::message;
using Bytes = std::vector<unsigned char>;

/// The text of the std::runtime_error `operation` throws; a system_error,
/// which is a runtime_error too, does not count.
template <typename Operation> std::string runtimeErrorText(Operation operation)
{
    try {
        // The system_error handler has to come first: it derives from runtime_error, so the
        // handler below would otherwise take it. Its prefix keeps a socket failure from ever
        // equalling an expected time-out text.
        operation();
    } catch (const boost::system::system_error& error) {
        return std::string("system_error: ") + error.code().message();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "no exception";
}

void expectMessage(const PlatoonCreateNetworkMessage& actual, const PlatoonCreateNetworkMessage& expected)
{
    EXPECT_EQ(actual.getVehicleId(), expected.getVehicleId());
    EXPECT_EQ(actual.getMessageType(), expected.getMessageType());
    EXPECT_EQ(actual.getPlatoonId(), expected.getPlatoonId());
}

/// A socket on the context's loop, connected to a raw loopback peer.
class MessageTransfer : public testing::Test
{
protected:
    void SetUp() override
    {
        // The connect can finish before accept() is called on this same thread, because the kernel
        // completes the handshake for a listening socket and queues the connection.
        socket.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), listener.port()));
        peer = listener.accept();
        ASSERT_TRUE(peer.valid());
    }

    // Declared before the socket, which is built on its loop; members are destroyed in reverse
    // order, so the socket goes while the loop still exists.
    Networking net{testsupport::testWaitPolicy()};
    testsupport::RawListener listener;
    tcp::socket socket{net.getIoService()};
    testsupport::Fd peer;
};

TEST_F(MessageTransfer, NonPositiveTimeoutsAreRejectedWithoutTouchingTheSocket)
{
    const auto waiting = PlatoonCreateNetworkMessage::acceptResponse(258, 772);
    // Sent before the refused calls, so that a receive which read despite its bad timeout would
    // consume bytes and spoil the final check.
    testsupport::sendAll(peer.get(), waiting.data());

    const struct
    {
        // One microsecond below zero becomes 0 when cut to whole milliseconds, so that case covers
        // negatives too small for a coarser unit.
        const char* name;
        pt::time_duration timeout;
    } cases[] = {
        {"zero", pt::seconds(0)},
        {"negative", pt::seconds(-1)},
        {"minus one microsecond", pt::microseconds(-1)},
        {"not a date time", pt::time_duration(pt::not_a_date_time)},
        {"negative infinity", pt::time_duration(pt::neg_infin)},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(runtimeErrorText([&] {
                      message::send(
                          net, socket, PlatoonCreateNetworkMessage::followerRequest(1), entry.timeout);
                  }),
                  "message::send() given timeout <= 0");
        EXPECT_EQ(runtimeErrorText([&] {
                      message::receive<PlatoonCreateNetworkMessage>(net, socket, entry.timeout);
                  }),
                  "message::receive() given timeout <= 0");
    }

    EXPECT_TRUE(socket.is_open());
    // Asking for one byte is enough: anything a refused send had written would turn up here.
    EXPECT_TRUE(testsupport::receiveUpTo(peer.get(), 1, std::chrono::milliseconds(200)).empty());
    // The peer's message was left unread by the refused receives.
    expectMessage(message::receive<PlatoonCreateNetworkMessage>(net, socket, pt::seconds(2)), waiting);
}

TEST_F(MessageTransfer, BackToBackMessagesArriveOneByOne)
{
    const auto first = PlatoonCreateNetworkMessage::followerRequest(4294967295u);
    const auto second = PlatoonCreateNetworkMessage::acceptResponse(1, 42);
    Bytes wire = first.data();
    const Bytes secondBytes = second.data();
    wire.insert(wire.end(), secondBytes.begin(), secondBytes.end());
    // Both messages go out together as 18 bytes. If the first receive took more than its nine, the
    // second would be left short and fail.
    testsupport::sendAll(peer.get(), wire);

    // Positive infinity is a valid timeout: no limit at all.
    expectMessage(message::receive<PlatoonCreateNetworkMessage>(net, socket, pt::pos_infin), first);
    expectMessage(message::receive<PlatoonCreateNetworkMessage>(net, socket, pt::seconds(2)), second);
}

TEST_F(MessageTransfer, SendPutsExactlyTheMessageBytesOnTheWire)
{
    const auto sent = PlatoonCreateNetworkMessage::acceptResponse(258, 772);
    message::send(net, socket, sent, pt::seconds(2));
    // Closing ends the stream, so the read below, which asks for 64 bytes, can stop after nine
    // instead of waiting out its limit.
    socket.close();

    // Reads until end of file, so anything after the nine bytes would show.
    EXPECT_EQ(testsupport::receiveUpTo(peer.get(), 64, std::chrono::seconds(5)), sent.data());
    EXPECT_TRUE(testsupport::peerClosed(peer.get(), std::chrono::seconds(2)));
}

TEST_F(MessageTransfer, PartialMessageThenCloseGivesEndOfFile)
{
    testsupport::sendAll(peer.get(), {1, 2, 3, 4, 5});
    // Closes the peer with five of the nine bytes delivered, so the receive can never complete.
    peer.reset();

    const auto start = testsupport::Clock::now();
    try {
        const auto received = message::receive<PlatoonCreateNetworkMessage>(net, socket, pt::seconds(5));
        ADD_FAILURE() << "received vehicle " << received.getVehicleId();
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code(), boost::asio::error::eof);
    }
    // Half the 5 s timeout: the close itself must end the receive, not the time limit.
    EXPECT_LT(testsupport::secondsSince(start), 2.5);
}

} // namespace
