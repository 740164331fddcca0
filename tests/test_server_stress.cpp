#include <networking/ServiceServer.hpp>

#include "PlatoonCreateNetworkMessage.hpp"
#include "PlatoonCreateNetworkService.hpp"
#include "TestSupport.hpp"
#include "TestWaitPolicy.hpp"

#include <networking/Networking.hpp>
#include <networking/ServiceClient.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

using Message = protocol::PlatoonCreateNetworkMessage;
using Server = networking::service::Server<protocol::PlatoonCreateNetworkService>;
using Client = networking::service::Client<protocol::PlatoonCreateNetworkService>;
using Endpoint = Server::Endpoint;
using boost::system::error_code;
using boost::system::system_error;

constexpr auto STRESS_DURATION = 2s;
constexpr int CALLERS = 3;
const boost::posix_time::time_duration CALL_BUDGET = boost::posix_time::seconds(2);

/// Error codes seen by several threads.
class CodeLog
{
public:
    void add(const error_code& code)
    {
        std::lock_guard<std::mutex> lock(mutex);
        codes.push_back(code);
    }

    std::vector<error_code> snapshot() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return codes;
    }

private:
    mutable std::mutex mutex;
    std::vector<error_code> codes;
};

/// The codes of `codes` that are not in `expected`, as text.
std::string unexpectedCodes(const std::vector<error_code>& codes, const std::vector<error_code>& expected)
{
    std::set<std::string> unexpected;
    for (const auto& code : codes) {
        bool known = false;
        for (const auto& allowed : expected) {
            known = known || code == allowed;
        }
        if (!known) {
            unexpected.insert(code.category().name() + std::string(":") + std::to_string(code.value()) + " " +
                              code.message());
        }
    }
    std::string text;
    for (const auto& entry : unexpected) {
        text += entry + "; ";
    }
    return text;
}

// While the main thread re-advertises, moves and stops the server, other
// threads keep calling it. Calls may fail while no acceptor is there; the
// server must stay consistent: no crash, no hang, no race, and in the end
// exactly one accept pending and every call answered.
TEST(ServerStressTest, ReadvertiseAndStopWhileClientsCall)
{
    // Declared before the loops, which may report until they end.
    CodeLog serverErrors;
    networking::Networking serverNet{testsupport::testWaitPolicy()};
    networking::Networking clientNet{testsupport::testWaitPolicy()};
    auto server = Server::create(serverNet);

    const auto onRequest = [&](const Endpoint&, const Message& request) {
        // A slow answer now and then, so that changes land during exchanges.
        if (request.getVehicleId() % 8 == 0) {
            std::this_thread::sleep_for(1ms);
        }
        return Message::acceptResponse(request.getVehicleId(), 1);
    };
    const auto onError = [&](const system_error& error) {
        serverErrors.add(error.code());
    };

    const auto loopback = boost::asio::ip::make_address("127.0.0.1");
    server->advertiseService(Endpoint(loopback, 0), onRequest, onError);
    std::atomic<uint16_t> port{server->localEndpoint().port()};
    const auto advertiseAt = [&](uint16_t wanted) {
        try {
            server->advertiseService(Endpoint(loopback, wanted), onRequest, onError);
        } catch (const system_error&) {
            // Someone else took the port while it was free: go elsewhere.
            server->advertiseService(Endpoint(loopback, 0), onRequest, onError);
        }
        port = server->localEndpoint().port();
    };

    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::atomic<int> wrongAnswers{0};
    CodeLog callFailures;
    std::vector<std::thread> callers;
    for (int caller = 0; caller < CALLERS; ++caller) {
        callers.emplace_back([&, caller] {
            Client client(clientNet);
            protocol::VehicleId vehicleId = static_cast<protocol::VehicleId>(caller) * 1000000;
            while (!done) {
                ++vehicleId;
                try {
                    const auto response = client.call(
                        "127.0.0.1", port.load(), Message::followerRequest(vehicleId), CALL_BUDGET);
                    ++(response.getVehicleId() == vehicleId ? answered : wrongAnswers);
                } catch (const system_error& error) {
                    callFailures.add(error.code());
                } catch (const std::runtime_error&) {
                    // The budget ran out between two steps; tolerated like the above.
                }
            }
        });
    }

    const auto start = Clock::now();
    for (int round = 0; Clock::now() - start < STRESS_DURATION; ++round) {
        switch (round % 4) {
        case 0:
            server->stop();
            std::this_thread::sleep_for(1ms);
            advertiseAt(port);
            break;
        case 1:
            advertiseAt(port); // re-advertised in place
            break;
        case 2:
            advertiseAt(0); // moved to another port
            break;
        default:
            server->stop();
            advertiseAt(port);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2 + round % 5));
    }
    advertiseAt(port);
    done = true;
    for (auto& caller : callers) {
        caller.join();
    }

    Client client(clientNet);
    for (protocol::VehicleId vehicleId = 1; vehicleId <= 5; ++vehicleId) {
        EXPECT_EQ(
            client.call("127.0.0.1", port, Message::followerRequest(vehicleId), CALL_BUDGET).getVehicleId(),
            vehicleId);
    }

    // One accept pending: a silent connection holds up the one behind it.
    Fd idle = rawConnect(port);
    Fd waiting = rawConnect(port);
    sendAll(waiting.get(), Message::followerRequest(7).data());
    EXPECT_TRUE(receiveUpTo(waiting.get(), 1, 300ms).empty()) << "a second accept was pending";
    idle.reset();
    EXPECT_EQ(receiveUpTo(waiting.get(), Message::WIRE_SIZE).size(), Message::WIRE_SIZE);

    EXPECT_GT(answered.load(), 0);
    EXPECT_EQ(wrongAnswers.load(), 0);
    EXPECT_EQ(unexpectedCodes(callFailures.snapshot(),
                              {boost::asio::error::connection_refused,
                               boost::asio::error::connection_reset,
                               boost::asio::error::eof,
                               boost::asio::error::broken_pipe,
                               boost::asio::error::operation_aborted}),
              "");
    // The aborted accepts of replaced acceptors are never reported; what the
    // server may see is a caller that gave up on its connection.
    EXPECT_EQ(
        unexpectedCodes(
            serverErrors.snapshot(),
            {boost::asio::error::connection_reset, boost::asio::error::eof, boost::asio::error::broken_pipe}),
        "");
}

} // namespace
