// A message type may hand out a view of its own bytes from data() (here a
// boost::asio::const_buffer into its storage). The server must then keep the
// response itself alive until every byte of it is written, in both modes and
// on both ways a response goes out: at once when it fits, and in steps when
// the peer reads slowly. Under AddressSanitizer a response read after it is
// gone fails at once; elsewhere the peer sees the wrong bytes.

#include <networking/Networking.hpp>
#include <networking/ServiceServer.hpp>

#include "ServerModes.hpp"
#include "TestSupport.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;

// The request is one byte: how many MiB the response has (0: 16 bytes). The
// response owns its bytes and data() only points at them.
class ViewMessage
{
public:
    using Buffer = Bytes;

    static Buffer emptyBuffer() { return Buffer(1); }

    explicit ViewMessage(Buffer bytes) : bytes(std::move(bytes)) {}

    boost::asio::const_buffer data() const { return boost::asio::buffer(bytes); }

    std::size_t responseSize() const { return bytes.at(0) == 0 ? 16 : std::size_t(bytes.at(0)) << 20; }

private:
    Buffer bytes;
};

struct ViewService
{
    using RequestMessage = ViewMessage;
    using ResponseMessage = ViewMessage;
};

using Server = networking::service::Server<ViewService>;

Bytes patternOf(std::size_t size)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<unsigned char>(i * 7 + 3);
    }
    return bytes;
}

struct ResponseCase
{
    const char* name;
    unsigned char sizeInMiB; // 0: 16 bytes
    bool slowReader;         // the peer starts reading only after a pause
};

const ResponseCase RESPONSE_CASES[] = {
    {"fits into the socket at once", 0, false},
    {"larger than the socket buffers, read at once", 8, false},
    {"larger than the socket buffers, read after a pause", 8, true},
};

class ResponseViewTest : public ::testing::TestWithParam<ServerMode>
{};

TEST_P(ResponseViewTest, ResponseLivesUntilItsBytesAreWritten)
{
    networking::Networking net;
    std::atomic<int> failures{0};
    auto server = Server::create(net, GetParam().options<Server>());
    server->advertiseService(
        Server::Endpoint(boost::asio::ip::address_v4::loopback(), 0),
        [](const Server::Endpoint&, const ViewMessage& request) {
            return ViewMessage(patternOf(request.responseSize()));
        },
        [&failures](const boost::system::system_error&) {
            ++failures;
        });
    const auto port = server->localEndpoint().port();

    for (const auto& responseCase : RESPONSE_CASES) {
        SCOPED_TRACE(responseCase.name);
        const auto expected = patternOf(ViewMessage(Bytes{responseCase.sizeInMiB}).responseSize());
        auto peer = rawConnect(port);
        sendAll(peer.get(), {responseCase.sizeInMiB});
        if (responseCase.slowReader) {
            std::this_thread::sleep_for(200ms);
        }
        const auto received = receiveUpTo(peer.get(), expected.size() + 1, 20s);
        EXPECT_TRUE(received == expected) << "got " << received.size() << " of " << expected.size()
                                          << " bytes, or other bytes";
        EXPECT_TRUE(peerClosed(peer.get(), 5s));
    }
    EXPECT_EQ(failures.load(), 0);
    server->stop();
}

INSTANTIATE_TEST_SUITE_P(BothModes,
                         ResponseViewTest,
                         ::testing::Values(ONE_AT_A_TIME, CONCURRENT),
                         modeName);

} // namespace
