// A peer whose bytes are no TLS and who then keeps its socket open fails its
// handshake at once. The failure is reported then, the exchange is over then
// (its slot, and with one exchange at a time the server, free for the next
// peer), and the connection is closed in an order that lets the peer read
// what the server sent: a half-close, then a full close after a short drain
// of its own, never at the request timeout.
#include "SslReason.hpp"
#include "TlsServiceSupport.hpp"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;

// Far beyond anything the failure may take: whatever waits for it shows.
const auto REQUEST_TIMEOUT = boost::posix_time::seconds(6);
constexpr double WELL_BEFORE_THE_TIMEOUT = 2.5;

const std::string HTTP_REQUEST = "GET / HTTP/1.1\r\nHost: platoon\r\n\r\n";

// Reads until the server's end of file: true for an orderly close within
// `limit`, false for a reset or no close at all.
bool closedInOrder(int fd, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1) {
            return false;
        }
        unsigned char bytes[256];
        const auto got = ::recv(fd, bytes, sizeof bytes, 0);
        if (got == 0) {
            return true;
        }
        if (got < 0 && errno != EINTR) {
            return false;
        }
    }
}

class FailedHandshake : public testing::TestWithParam<ServerMode>
{
protected:
    FailedHandshake()
    {
        server.emplace(GetParam(), tls::ServerContext::create(serverUsing(certificates().server)), REQUEST_TIMEOUT);
    }

    // A garbage peer that holds its socket open until the test ends.
    Fd sendGarbage()
    {
        auto peer = rawConnect(server->port());
        sendAll(peer.get(), Bytes(HTTP_REQUEST.begin(), HTTP_REQUEST.end()));
        return peer;
    }

    bool reported(std::size_t count, std::chrono::milliseconds limit) const
    {
        return eventually(
            [&] {
                return server->seen().reports().size() >= count;
            },
            limit);
    }

    bool serverHolds(const Fd& peer) const { return acceptedByServer(server->port(), localPort(peer.get())); }

    std::optional<TestServer> server;
};

TEST_P(FailedHandshake, IsReportedAtOnceAndHoldsUpNobody)
{
    const auto started = Clock::now();
    const auto garbage = sendGarbage();
    TestClient good(goodClientContext());
    const auto outcome = good.call(ClientPath::blocking, server->port(), 7, boost::posix_time::seconds(5));

    ASSERT_TRUE(outcome.response) << outcome;
    EXPECT_EQ(outcome.response->getPlatoonId(), answerFor(Message::followerRequest(7)).getPlatoonId());
    EXPECT_LT(outcome.seconds, WELL_BEFORE_THE_TIMEOUT) << "the good call waited behind the garbage";
    ASSERT_TRUE(reported(1, 2s));
    EXPECT_LT(secondsSince(started), WELL_BEFORE_THE_TIMEOUT) << "reported only at the request timeout";
    const auto reports = server->seen().reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, sslReason(SSL_R_HTTP_REQUEST)) << reports[0].what;

    // The garbage peer still holds its socket, and soon nothing is in
    // progress (the good exchange ends just after its response).
    EXPECT_TRUE(eventually(
        [&] {
            return server->statistics().inProgress == 0;
        },
        2s));
    const auto statistics = server->statistics();
    EXPECT_EQ(statistics.accepted, 2u);
    EXPECT_EQ(statistics.answered, 1u);
    EXPECT_EQ(statistics.failed, 1u);
    EXPECT_EQ(statistics.dropped, 0u);
}

TEST_P(FailedHandshake, ClosesInOrderAfterAShortDrainOfItsOwn)
{
    const auto started = Clock::now();
    const auto garbage = sendGarbage();
    EXPECT_TRUE(closedInOrder(garbage.get(), 2s)) << "reset, or not closed";
    // The server lets go of its end well before the request timeout,
    // although the peer sends nothing more and keeps its socket.
    EXPECT_TRUE(eventually(
        [&] {
            return !serverHolds(garbage);
        },
        2s));
    EXPECT_LT(secondsSince(started), WELL_BEFORE_THE_TIMEOUT);
    EXPECT_TRUE(reported(1, 1s));
}

// The drain lives on the loop beside the exchanges: a Networking that goes
// meanwhile takes it along, with the connection closed and nothing left.
TEST_P(FailedHandshake, DrainEndsWithTheLoop)
{
    const auto garbage = sendGarbage();
    ASSERT_TRUE(reported(1, 2s));
    const auto port = server->port();
    const auto started = Clock::now();
    server.reset();
    EXPECT_LT(secondsSince(started), 1.0);
    EXPECT_FALSE(acceptedByServer(port, localPort(garbage.get())));
}

INSTANTIATE_TEST_SUITE_P(BothModes, FailedHandshake, testing::Values(ONE_AT_A_TIME, CONCURRENT), modeName);

} // namespace
