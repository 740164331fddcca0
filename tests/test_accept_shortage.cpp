// Failed accepts: the errors that pass, a shortage of descriptors that
// pauses accepting and ends by itself, and what stop() does to a pause.

#include <networking/ServiceServer.hpp>

#include "PlatoonCreateNetworkMessage.hpp"
#include "PlatoonCreateNetworkService.hpp"
#include "ServerModes.hpp"
#include "TestSupport.hpp"

#include <networking/Networking.hpp>
#include <networking/detail/server/AcceptErrors.hpp>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using protocol::PlatoonCreateNetworkMessage;
using Server = networking::service::Server<protocol::PlatoonCreateNetworkService>;
using boost::system::error_code;
using networking::detail::AcceptError;

const error_code EMFILE_CODE(EMFILE, boost::system::system_category());

TEST(AcceptErrors, EachErrnoValueIsClassifiedAsItsListSays)
{
    const std::vector<std::pair<int, AcceptError>> cases = {
        {ECONNABORTED, AcceptError::passing}, {EPROTO, AcceptError::passing},
        {ENETDOWN, AcceptError::passing},     {ENOPROTOOPT, AcceptError::passing},
        {EHOSTDOWN, AcceptError::passing},    {ENONET, AcceptError::passing},
        {EHOSTUNREACH, AcceptError::passing}, {EOPNOTSUPP, AcceptError::passing},
        {ENETUNREACH, AcceptError::passing},  {EPERM, AcceptError::passing},
        {EINTR, AcceptError::passing},        {EMFILE, AcceptError::shortage},
        {ENFILE, AcceptError::shortage},      {ENOBUFS, AcceptError::shortage},
        {ENOMEM, AcceptError::shortage},      {EBADF, AcceptError::fatal},
        {EINVAL, AcceptError::fatal},         {ENOTSOCK, AcceptError::fatal},
        {EFAULT, AcceptError::fatal},
    };
    for (const auto& [errorNumber, expected] : cases) {
        EXPECT_EQ(networking::detail::classifyAcceptError(errorNumber), expected) << errorNumber;
    }
}

// Takes every descriptor the process may still open, for as long as it
// lives: the soft limit comes down to a few above what is open, and dup()s
// fill the rest, so nothing else on the machine goes short.
class DescriptorsExhausted
{
public:
    DescriptorsExhausted()
    {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        rlimit tight = saved;
        const int lowestFree = ::dup(0);
        ::close(lowestFree);
        tight.rlim_cur = static_cast<rlim_t>(lowestFree + 8);
        ::setrlimit(RLIMIT_NOFILE, &tight);
        for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) {
            fillers.emplace_back(fd);
        }
    }

    DescriptorsExhausted(const DescriptorsExhausted&) = delete;
    DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

    ~DescriptorsExhausted()
    {
        fillers.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved);
    }

private:
    rlimit saved{};
    std::vector<Fd> fillers;
};

// What reached the error callback.
class Reports
{
public:
    void add(const error_code& code)
    {
        std::lock_guard<std::mutex> lock(mutex);
        codes.push_back(code);
    }

    std::vector<error_code> all() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return codes;
    }

private:
    mutable std::mutex mutex;
    std::vector<error_code> codes;
};

Server::Ptr serve(networking::Networking& net, const ServerMode& mode, Reports& reports)
{
    auto server = Server::create(net, mode.options<Server>());
    server->advertiseService(
        Server::Endpoint(boost::asio::ip::address_v4::loopback(), 0),
        [](const Server::Endpoint&, const PlatoonCreateNetworkMessage& request) {
            return PlatoonCreateNetworkMessage::acceptResponse(request.getVehicleId(), 1);
        },
        [&reports](const boost::system::system_error& error) {
            reports.add(error.code());
        });
    return server;
}

bool answered(int fd, protocol::VehicleId vehicleId)
{
    return receiveUpTo(fd, 9, 10s) == PlatoonCreateNetworkMessage::acceptResponse(vehicleId, 1).data();
}

bool servedProperly(uint16_t port, protocol::VehicleId vehicleId)
{
    auto socket = rawConnect(port);
    sendAll(socket.get(), PlatoonCreateNetworkMessage::followerRequest(vehicleId).data());
    return answered(socket.get(), vehicleId);
}

// The peer may have its answer before the server has closed the connection
// and counted it; a descriptor still open would be one free for the next
// accept once it closes.
bool idle(const Server& server)
{
    return eventually([&] {
        return server.statistics().inProgress == 0;
    });
}

// Sockets made while descriptors are plenty, connected once they are not:
// a connect needs no new descriptor.
std::vector<Fd> peerSockets(std::size_t count)
{
    std::vector<Fd> sockets;
    for (std::size_t i = 0; i < count; ++i) {
        sockets.emplace_back(::socket(AF_INET, SOCK_STREAM, 0));
    }
    return sockets;
}

void callFrom(const Fd& socket, uint16_t port, protocol::VehicleId vehicleId)
{
    const auto address = loopback(port);
    ASSERT_EQ(::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    sendAll(socket.get(), PlatoonCreateNetworkMessage::followerRequest(vehicleId).data());
}

double cpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A good and a failed exchange while descriptors are plenty: the
// sanitizers' runtime needs some the first time it checks a type.
void warmUp(uint16_t port, const Reports& reports)
{
    EXPECT_TRUE(servedProperly(port, 1));
    {
        auto reset = rawConnect(port);
        resetConnection(reset);
    }
    EXPECT_TRUE(eventually([&] {
        return reports.all().size() == 1;
    }));
}

// The reports after the warm-up's.
std::vector<error_code> shortageReports(const Reports& reports)
{
    auto all = reports.all();
    all.erase(all.begin());
    return all;
}

class AcceptShortage : public ::testing::TestWithParam<ServerMode>
{};

// Two episodes of descriptor exhaustion while peers call: each is reported
// once, the server retries a few times a second without spinning, and every
// peer is answered once descriptors are back, with no new advertiseService().
TEST_P(AcceptShortage, IsReportedOncePerEpisodeAndEveryPeerIsServedAfterIt)
{
    Reports reports;
    networking::Networking net;
    auto server = serve(net, GetParam(), reports);
    const auto port = server->localEndpoint().port();
    warmUp(port, reports);

    constexpr std::size_t PEERS = 3;
    for (std::size_t episode = 1; episode <= 2; ++episode) {
        SCOPED_TRACE("episode " + std::to_string(episode));
        auto peers = peerSockets(PEERS);
        ASSERT_TRUE(idle(*server));
        {
            const DescriptorsExhausted exhausted;
            for (std::size_t i = 0; i < PEERS; ++i) {
                callFrom(peers[i], port, static_cast<protocol::VehicleId>(10 * episode + i));
            }
            ASSERT_TRUE(eventually([&] {
                return shortageReports(reports).size() >= episode;
            }));
            const auto attemptsBefore = server->statistics().acceptErrors;
            const auto cpuBefore = cpuSeconds();
            std::this_thread::sleep_for(1500ms);
            const auto attempts = server->statistics().acceptErrors - attemptsBefore;
            const auto cpu = cpuSeconds() - cpuBefore;
            EXPECT_GE(attempts, 1u);
            EXPECT_LE(attempts, 12u); // the pause doubles from 10 ms: about 4 in this time
            EXPECT_LT(cpu, 0.5);      // a retry on readiness would take the whole 1.5 s
            EXPECT_EQ(shortageReports(reports).size(), episode);
        }
        for (std::size_t i = 0; i < PEERS; ++i) {
            EXPECT_TRUE(answered(peers[i].get(), static_cast<protocol::VehicleId>(10 * episode + i)));
        }
        EXPECT_TRUE(servedProperly(port, 2));
    }
    EXPECT_EQ(shortageReports(reports), (std::vector<error_code>{EMFILE_CODE, EMFILE_CODE}));
    ASSERT_TRUE(idle(*server));
    const auto statistics = server->statistics();
    EXPECT_EQ(statistics.accepted, 2 + 2 * (PEERS + 1));
    EXPECT_EQ(statistics.answered, statistics.accepted - 1);
    EXPECT_EQ(statistics.failed, 1u);
    EXPECT_EQ(statistics.inProgress, 0u);
    server.reset();
}

// stop() ends a long pause at once: the pause holds the server no longer.
TEST_P(AcceptShortage, StopEndsAPauseAtOnce)
{
    Reports reports;
    networking::Networking net;
    auto server = serve(net, GetParam(), reports);
    const auto port = server->localEndpoint().port();
    warmUp(port, reports);
    std::weak_ptr<Server> alive = server;
    auto peers = peerSockets(1);
    ASSERT_TRUE(idle(*server));
    {
        const DescriptorsExhausted exhausted;
        callFrom(peers[0], port, 3);
        // The seventh retry is followed by a pause of 640 ms.
        ASSERT_TRUE(eventually([&] {
            return server->statistics().acceptErrors >= 7;
        }));
        server->stop();
        server.reset();
        EXPECT_TRUE(eventually(
            [&] {
                return alive.expired();
            },
            300ms));
    }
    EXPECT_EQ(shortageReports(reports), (std::vector<error_code>{EMFILE_CODE}));
}

INSTANTIATE_TEST_SUITE_P(BothModes, AcceptShortage, ::testing::Values(ONE_AT_A_TIME, CONCURRENT), modeName);

} // namespace
