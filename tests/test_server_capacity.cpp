// A server's capacity survives whatever goes wrong in an exchange: an error
// callback that throws, and memory that runs out anywhere on the loop thread
// while connections are taken and their exchanges start. Every connection is
// then answered or closed, no descriptor is left behind, and every slot of an
// overlapping server comes back.
//
// This executable replaces the global operator new so that a test can make
// one allocation of the loop thread fail; ThreadSanitizer's runtime defines
// its own, which cannot be replaced, so there that test is skipped.

#include <networking/Networking.hpp>
#include <networking/ServiceServer.hpp>

#include "PlatoonCreateNetworkMessage.hpp"
#include "PlatoonCreateNetworkService.hpp"
#include "ServerModes.hpp"
#include "TestSupport.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NETWORKING_TEST_KEEPS_OPERATOR_NEW 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define NETWORKING_TEST_KEEPS_OPERATOR_NEW 1
#endif

namespace {

#ifdef NETWORKING_TEST_KEEPS_OPERATOR_NEW
constexpr bool CAN_FAIL_ALLOCATIONS = false;
#else
constexpr bool CAN_FAIL_ALLOCATIONS = true;

// One allocation of one thread fails: the `countdown`-th from when it is armed.
std::atomic<std::thread::id> failingThread{};
std::atomic<long> countdown{0};

bool failThisAllocation()
{
    if (countdown.load(std::memory_order_relaxed) <= 0 ||
        std::this_thread::get_id() != failingThread.load(std::memory_order_relaxed)) {
        return false;
    }
    return countdown.fetch_sub(1) == 1;
}
#endif

} // namespace

#ifndef NETWORKING_TEST_KEEPS_OPERATOR_NEW

// Not inlined: g++ would otherwise see malloc's memory reach free through
// new and delete at -O3 and take it for a mismatch.
[[gnu::noinline]] void* operator new(std::size_t size)
{
    if (failThisAllocation()) {
        throw std::bad_alloc();
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

[[gnu::noinline]] void operator delete(void* memory) noexcept
{
    std::free(memory);
}

[[gnu::noinline]] void operator delete(void* memory, std::size_t) noexcept
{
    std::free(memory);
}
#endif

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using protocol::PlatoonCreateNetworkMessage;
using Server = networking::service::Server<protocol::PlatoonCreateNetworkService>;
using networking::Networking;
using Bytes = std::vector<unsigned char>;

const ServerMode TWO_AT_A_TIME{"TwoAtATime", 2};

std::size_t openDescriptors()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

Bytes requestBytes(protocol::VehicleId vehicleId)
{
    return PlatoonCreateNetworkMessage::followerRequest(vehicleId).data();
}

Bytes answerBytes(protocol::VehicleId vehicleId)
{
    return PlatoonCreateNetworkMessage::acceptResponse(vehicleId, vehicleId + 1000).data();
}

std::thread::id loopThreadOf(Networking& net)
{
    std::atomic<bool> known{false};
    std::thread::id id;
    boost::asio::post(net.getIoService(), [&] {
        id = std::this_thread::get_id();
        known = true;
    });
    EXPECT_TRUE(eventually([&] {
        return known.load();
    }));
    return id;
}

void arm([[maybe_unused]] std::thread::id thread, [[maybe_unused]] long allocation)
{
#ifndef NETWORKING_TEST_KEEPS_OPERATOR_NEW
    failingThread = thread;
    countdown = allocation;
#endif
}

// True when the armed allocation had come and failed.
bool disarm()
{
#ifndef NETWORKING_TEST_KEEPS_OPERATOR_NEW
    return countdown.exchange(0) <= 0;
#else
    return false;
#endif
}

class ServerCapacityTest : public ::testing::TestWithParam<ServerMode>
{
protected:
    void SetUp() override
    {
        auto options = GetParam().options<Server>();
        options.requestTimeout = boost::posix_time::seconds(2);
        server = Server::create(net, options);
    }

    void TearDown() override
    {
        disarm();
        if (server) {
            server->stop();
        }
    }

    void advertise(bool errorCallbackThrows)
    {
        server->advertiseService(
            Server::Endpoint(boost::asio::ip::address_v4::loopback(), 0),
            [](const Server::Endpoint&, const PlatoonCreateNetworkMessage& request) {
                return PlatoonCreateNetworkMessage::acceptResponse(request.getVehicleId(),
                                                                   request.getVehicleId() + 1000);
            },
            [this, errorCallbackThrows](const boost::system::system_error&) {
                ++reports;
                if (errorCallbackThrows) {
                    throw std::runtime_error("error callback fails");
                }
            });
        port = server->localEndpoint().port();
    }

    bool answered(protocol::VehicleId vehicleId)
    {
        auto peer = rawConnect(port);
        sendAll(peer.get(), requestBytes(vehicleId));
        return receiveUpTo(peer.get(), 10, 10s) == answerBytes(vehicleId) && peerClosed(peer.get(), 5s);
    }

    // Every slot is free: with the others held by idle peers, one more
    // caller is still answered while they wait (one at a time: answered).
    void expectFullCapacity(protocol::VehicleId vehicleId)
    {
        std::vector<Fd> idle;
        for (std::size_t i = 1; i < GetParam().maxConcurrentExchanges; ++i) {
            idle.push_back(rawConnect(port));
            sendAll(idle.back().get(), Bytes(5, 0));
        }
        EXPECT_TRUE(answered(vehicleId));
        for (const auto& peer : idle) {
            EXPECT_FALSE(peerClosed(peer.get(), 0ms)) << "an idle peer was dropped before the call came";
        }
    }

    Networking net;
    Server::Ptr server;
    uint16_t port = 0;
    std::atomic<int> reports{0};
};

// Each failing exchange reports to an error callback that throws; that must
// cost neither the loop nor a slot.
TEST_P(ServerCapacityTest, ErrorCallbackThatThrowsCostsNoCapacity)
{
    advertise(true);
    constexpr int FAILING = 12;
    for (int i = 0; i < FAILING; ++i) {
        auto peer = rawConnect(port);
        sendAll(peer.get(), Bytes(5, 0));
        peer.reset(); // a request cut short: eof
    }
    EXPECT_TRUE(eventually([&] {
        return reports.load() == FAILING;
    }));
    for (protocol::VehicleId vehicleId = 1; vehicleId <= 3; ++vehicleId) {
        EXPECT_TRUE(answered(vehicleId));
    }
    EXPECT_EQ(reports.load(), FAILING);
    expectFullCapacity(10);
    // The idle peers that held the other slots hang up mid-request on their
    // way out: one report each, which comes when the loop gets to it.
    const int idlePeers = static_cast<int>(GetParam().maxConcurrentExchanges) - 1;
    EXPECT_TRUE(eventually([&] {
        return reports.load() == FAILING + idlePeers;
    }));
    EXPECT_EQ(reports.load(), FAILING + idlePeers);
}

// One allocation of the loop thread fails, the first in one round, the
// second in the next, and so on, while three complete requests arrive at
// once. Whatever fails, each peer is answered or closed (once accepting
// ended, the next advertiseService() closes the backlog), no descriptor is
// left open and every slot comes back.
TEST_P(ServerCapacityTest, AllocationFailureOnTheLoopLosesNoDescriptorAndNoSlot)
{
    if (!CAN_FAIL_ALLOCATIONS) {
        GTEST_SKIP() << "this runtime's operator new cannot be replaced";
    }
    advertise(false);
    const auto loopThread = loopThreadOf(net);
    EXPECT_TRUE(answered(1)); // the loop's first-use allocations are behind us
    const auto descriptorsBefore = openDescriptors();

    constexpr long ROUNDS = 120;
    long roundsWithAFailure = 0;
    for (long round = 1; round <= ROUNDS; ++round) {
        SCOPED_TRACE("allocation " + std::to_string(round) + " fails");
        std::vector<Fd> peers;
        arm(loopThread, round);
        for (protocol::VehicleId vehicleId = 1; vehicleId <= 3; ++vehicleId) {
            peers.push_back(rawConnect(port));
            sendAll(peers.back().get(), requestBytes(vehicleId));
        }
        std::vector<Bytes> received;
        for (const auto& peer : peers) {
            received.push_back(receiveUpTo(peer.get(), 10, 1500ms));
        }
        roundsWithAFailure += disarm() ? 1 : 0;
        advertise(false);
        for (std::size_t i = 0; i < peers.size(); ++i) {
            const auto vehicleId = static_cast<protocol::VehicleId>(i + 1);
            EXPECT_TRUE(received[i].empty() || received[i] == answerBytes(vehicleId)) << "peer " << i;
            EXPECT_TRUE(peerClosed(peers[i].get(), 5s)) << "peer " << i << " left hanging";
        }
    }
    // One at a time, an exchange whose request has arrived and whose response
    // fits allocates next to nothing on the loop: three of them make about 8.
    EXPECT_GE(roundsWithAFailure, 5) << "the rounds hardly reached the loop's allocations";
    EXPECT_LT(roundsWithAFailure, ROUNDS) << "the last rounds should outlast the allocations of a round";

    expectFullCapacity(20);
    EXPECT_TRUE(eventually([&] {
        return openDescriptors() == descriptorsBefore;
    })) << openDescriptors() << " descriptors open, " << descriptorsBefore << " before";
}

INSTANTIATE_TEST_SUITE_P(Modes,
                         ServerCapacityTest,
                         ::testing::Values(ONE_AT_A_TIME, TWO_AT_A_TIME),
                         modeName);

} // namespace
