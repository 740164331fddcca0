#include <networking/ServiceClient.hpp>

#include "PlatoonCreateNetworkMessage.hpp"
#include "PlatoonCreateNetworkService.hpp"
#include "TestSupport.hpp"
#include "TestWaitPolicy.hpp"

#include <networking/Networking.hpp>
#include <networking/ServiceServer.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace testsupport;
using protocol::PlatoonCreateNetworkMessage;
using Client = networking::service::Client<protocol::PlatoonCreateNetworkService>;
using Server = networking::service::Server<protocol::PlatoonCreateNetworkService>;
using boost::system::error_code;
namespace asioError = boost::asio::error;
using Bytes = std::vector<unsigned char>;
using std::chrono::milliseconds;

const auto REQUEST = PlatoonCreateNetworkMessage::followerRequest(9);

// A loopback listener whose one connection is handled by `serve` on a thread
// of its own; `callOver` tells it that the client has given up.
class RawServer
{
public:
    using Serve = void (*)(Fd, const std::atomic<bool>& callOver);

    explicit RawServer(Serve serve)
        : thread([this, serve] {
              auto connection = listener.accept();
              if (connection.valid()) {
                  serve(std::move(connection), callOver);
              }
          })
    {}

    ~RawServer()
    {
        callOver = true;
        thread.join();
    }

    uint16_t port() const { return listener.port(); }

    std::atomic<bool> callOver{false};

private:
    RawListener listener;
    std::thread thread;
};

void neverAnswer(Fd connection, const std::atomic<bool>& callOver)
{
    receiveUpTo(connection.get(), 9);
    eventually([&] {
        return callOver.load();
    });
}

void answerFiveBytesAndClose(Fd connection, const std::atomic<bool>&)
{
    receiveUpTo(connection.get(), 9);
    const auto answer = PlatoonCreateNetworkMessage::acceptResponse(9, 1).data();
    sendAll(connection.get(), Bytes(answer.begin(), answer.begin() + 5));
}

void resetOnAccept(Fd connection, const std::atomic<bool>&)
{
    resetConnection(connection);
}

void resetAfterTheRequest(Fd connection, const std::atomic<bool>&)
{
    receiveUpTo(connection.get(), 9);
    resetConnection(connection);
}

enum class Ends
{
    // Ends when the budget is used up, not before.
    AT_BUDGET,
    // Ends on the server's doing, long before the budget.
    EARLY
};

struct HostileServer
{
    const char* name;
    RawServer::Serve serve; // none: a listener that never accepts
    milliseconds budget;
    std::set<error_code> codes;
    Ends ends;
};

// The codes a reset surfaces as on Linux: the client's first call that meets
// it collects the pending error, whether that is the send (when the reset came
// first) or the receive. The kernel reports it once as connection_reset; only
// a later call would see broken_pipe or eof, and the client makes none.
// clang-format off
const std::vector<HostileServer> HOSTILE_SERVERS = {
    {"accepts and never answers",   neverAnswer,             milliseconds(800),  {asioError::operation_aborted}, Ends::AT_BUDGET},
    {"answers 5 bytes and closes",  answerFiveBytesAndClose, milliseconds(5000), {asioError::eof},               Ends::EARLY},
    {"never accepts",               nullptr,                 milliseconds(800),  {asioError::operation_aborted}, Ends::AT_BUDGET},
    {"resets on accept",            resetOnAccept,           milliseconds(5000), {asioError::connection_reset},  Ends::EARLY},
    {"resets after the request",    resetAfterTheRequest,    milliseconds(5000), {asioError::connection_reset},  Ends::EARLY},
};
// clang-format on

// Calls `port` and checks the call fails as `hostile` says it must.
void expectFailure(const HostileServer& hostile, Client& client, uint16_t port)
{
    const auto budgetSeconds = std::chrono::duration<double>(hostile.budget).count();
    const auto start = Clock::now();
    try {
        client.call("127.0.0.1", port, REQUEST, boost::posix_time::milliseconds(hostile.budget.count()));
        ADD_FAILURE() << "returned a response";
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(hostile.codes.count(error.code()), 1u) << error.code().message();
    } catch (const std::runtime_error& error) {
        // Only when the budget ran out between two steps, before the send or
        // the receive could start; a time-out case may end so on a stalled
        // machine, no other may.
        const std::string what = error.what();
        EXPECT_EQ(hostile.ends, Ends::AT_BUDGET) << what;
        EXPECT_TRUE(what == "message::send() given timeout <= 0" ||
                    what == "message::receive() given timeout <= 0")
            << what;
    }
    const auto elapsed = secondsSince(start);
    if (hostile.ends == Ends::AT_BUDGET) {
        EXPECT_GE(elapsed, budgetSeconds * 0.99);
        EXPECT_LE(elapsed, budgetSeconds + 2.0);
    } else {
        EXPECT_LT(elapsed, budgetSeconds / 2);
    }
}

TEST(HostileServers, EachCallFailsWithinItsBudgetAndTheClientStillWorks)
{
    networking::Networking net{testsupport::testWaitPolicy()};
    Client client(net);
    for (const auto& hostile : HOSTILE_SERVERS) {
        SCOPED_TRACE(hostile.name);
        if (hostile.serve == nullptr) {
            FullListener listener;
            expectFailure(hostile, client, listener.port());
        } else {
            RawServer server(hostile.serve);
            expectFailure(hostile, client, server.port());
        }
    }

    // A failed call leaves nothing behind: the same client calls a real
    // server next.
    networking::Networking serverNet{testsupport::testWaitPolicy()};
    auto server = Server::create(serverNet);
    server->advertiseService(Server::Endpoint(boost::asio::ip::address_v4::loopback(), 0),
                             [](const Server::Endpoint&, const PlatoonCreateNetworkMessage& request) {
                                 return PlatoonCreateNetworkMessage::acceptResponse(request.getVehicleId(),
                                                                                    77);
                             });
    const auto response =
        client.call("127.0.0.1", server->localEndpoint().port(), REQUEST, boost::posix_time::seconds(5));
    EXPECT_EQ(response.data(), PlatoonCreateNetworkMessage::acceptResponse(9, 77).data());
    server.reset();
}

} // namespace
