// A server's exchange that runs out of time is reported with
// operation_aborted, and its what() says which step was waiting and which of
// the server's timeouts ran out, so that a time-out reads differently from
// any other cancellation: one table over the way of serving, plaintext and
// TLS, and the step the peer stalls.
#include <networking/ServiceServer.hpp>

#include "ServerModes.hpp"
#include "TestCertificates.hpp"
#include "TestSupport.hpp"
#include "TlsTestPeers.hpp"

#include <networking/Networking.hpp>
#include <networking/Tls.hpp>
#include <networking/detail/tls/CallerThreadTls.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
namespace pt = boost::posix_time;

// A request of 4 bytes answered with more than the sockets can buffer, so
// that a peer that never reads holds the send.
class BulkReply
{
public:
    using Buffer = std::vector<unsigned char>;
    static Buffer emptyBuffer() { return Buffer(4); }
    explicit BulkReply(Buffer bytes = Buffer(16 << 20, 0x5A)) : bytes(std::move(bytes)) {}
    Buffer data() const { return bytes; }

private:
    Buffer bytes;
};

struct BulkService
{
    using RequestMessage = BulkReply;
    using ResponseMessage = BulkReply;
};

using Server = networking::service::Server<BulkService>;

// Two different timeouts, so that a report shows which one it names.
const pt::time_duration REQUEST_TIMEOUT = pt::milliseconds(300);
const pt::time_duration RESPONSE_TIMEOUT = pt::milliseconds(400);

enum class Stall
{
    beforeHandshake, // connects and sends nothing
    inRequest,       // sends half of the request
    atResponse,      // sends the request and never reads
};

struct Row
{
    ServerMode mode;
    bool overTls;
    Stall stall;
    std::string expectedStep; // what() up to the code's message
};

std::string nameOf(const Row& row)
{
    const char* stall = row.stall == Stall::beforeHandshake ? "BeforeHandshake"
                        : row.stall == Stall::inRequest     ? "InRequest"
                                                            : "AtResponse";
    return std::string(row.mode.name) + (row.overTls ? "Tls" : "Plain") + stall;
}

void PrintTo(const Row& row, std::ostream* out)
{
    *out << nameOf(row);
}

std::string rowName(const testing::TestParamInfo<Row>& info)
{
    return nameOf(info.param);
}

std::vector<Row> rows()
{
    std::vector<Row> all;
    for (const auto& mode : {ONE_AT_A_TIME, CONCURRENT}) {
        for (const bool overTls : {false, true}) {
            if (overTls) {
                all.push_back({mode, overTls, Stall::beforeHandshake, "TLS handshake timed out after 300 ms"});
            }
            all.push_back({mode, overTls, Stall::inRequest, "receive timed out after 300 ms"});
            all.push_back({mode, overTls, Stall::atResponse, "send timed out after 400 ms"});
        }
    }
    return all;
}

class TimeoutReports : public testing::TestWithParam<Row>
{
protected:
    TimeoutReports()
    {
        auto options = GetParam().mode.options<Server>();
        options.requestTimeout = REQUEST_TIMEOUT;
        options.responseTimeout = RESPONSE_TIMEOUT;
        if (GetParam().overTls) {
            options.tls = tls::ServerContext::create(
                tls::ServerOptions{certificates().server, certificates().authorityPem, true});
        }
        server = Server::create(net, options);
        server->advertiseService(
            Server::Endpoint(boost::asio::ip::address_v4::loopback(), 0),
            [](const Server::Endpoint&, const BulkReply&) {
                return BulkReply();
            },
            [this](const boost::system::system_error& error) {
                std::lock_guard<std::mutex> lock(mutex);
                reports.push_back({error.code(), error.what()});
            });
    }
    ~TimeoutReports() override { server->stop(); }

    static const TestCertificates& certificates() { return TestCertificates::get(); }

    // Stalls as the row says; the connection stays open until the test ends.
    void stall(Fd& peer, std::optional<networking::detail::CallerThreadTls>& session)
    {
        peer = rawConnect(server->localEndpoint().port());
        if (GetParam().stall == Stall::beforeHandshake) {
            return;
        }
        const Bytes request = GetParam().stall == Stall::inRequest ? Bytes{1, 2} : Bytes{1, 2, 3, 4};
        if (!GetParam().overTls) {
            sendAll(peer.get(), request);
            return;
        }
        makeNonBlocking(peer.get());
        session.emplace(networking::detail::CallerThreadTls::client(
            *tls::ClientContext::create(tls::ClientOptions{certificates().authorityPem, certificates().client, ""}),
            peer.get(),
            "127.0.0.1",
            waitAtMost(5s)));
        session->handshake();
        session->writeAll(request.data(), request.size());
    }

    struct Report
    {
        boost::system::error_code code;
        std::string what;
    };

    std::vector<Report> reported()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return reports;
    }

    std::mutex mutex;
    std::vector<Report> reports;
    networking::Networking net;
    Server::Ptr server;
};

TEST_P(TimeoutReports, NameTheStepAndItsTimeout)
{
    Fd peer;
    std::optional<networking::detail::CallerThreadTls> session;
    stall(peer, session);
    ASSERT_TRUE(eventually(
        [&] {
            return !reported().empty();
        },
        10s));
    const auto report = reported().front();
    EXPECT_EQ(report.code, boost::asio::error::operation_aborted) << report.what;
    EXPECT_TRUE(testsupport::whatReads(report.what, GetParam().expectedStep + ": " + report.code.message()))
        << report.what;
}

INSTANTIATE_TEST_SUITE_P(Table, TimeoutReports, testing::ValuesIn(rows()), rowName);

} // namespace
