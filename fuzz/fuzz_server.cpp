// The server, one exchange at a time and up to four at once, in plaintext
// and over TLS, against peers that send the fuzz input in pieces and then
// close, reset or hold their connections. Over TLS a peer sends the input
// either as the raw bytes of its connection or, after a handshake with a
// good certificate, as the data of its session.
//
// Checked for every input:
// - a good call made after the peers is answered, with its own answer;
// - once the server is idle it has taken every connection of the run, and
//   its counters add up: accepted == answered + failed + dropped, nothing
//   dropped while the loop runs, and failed == the reports its error
//   callback saw;
// - no descriptor outlives the run.
//
// The head of an input (FuzzInput.hpp):
//   byte 0  bit 0 TLS, bit 1 four exchanges at once (else one), bit 2 over
//           TLS the peer shakes hands first
//   byte 1  bits 0-1 how the peers end (Ending), bits 2-3 one to four
//           peers, each on a thread of its own, all at once
//   byte 2  how the bytes are split (Delivery)
// A request of message type 0xEE makes the request callback throw a
// runtime_error, 0xEF a system_error.

#include "FuzzFailure.hpp"
#include "FuzzInput.hpp"
#include "OpenDescriptors.hpp"
#include "Watchdog.hpp"

#include "PlatoonCreateNetworkMessage.hpp"
#include "PlatoonCreateNetworkService.hpp"
#include "TestCertificates.hpp"
#include "TestSupport.hpp"

#include <networking/Networking.hpp>
#include <networking/ServiceClient.hpp>
#include <networking/ServiceServer.hpp>
#include <networking/Tls.hpp>
#include <networking/detail/tls/CallerThreadTls.hpp>

#include <boost/asio/error.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using fuzzsupport::Bytes;
using fuzzsupport::fail;
using Message = protocol::PlatoonCreateNetworkMessage;
using Service = protocol::PlatoonCreateNetworkService;
using Server = networking::service::Server<Service>;
using Client = networking::service::Client<Service>;
using Clock = std::chrono::steady_clock;
namespace tls = networking::tls;

// Short, so that a peer that holds costs a run little. A good call's budget
// is long, and it is tried again after a pause that grows, so that a loaded
// machine (a TLS handshake that takes longer than the server's 100 ms) does
// not fail it; a server that serves nobody fails every try.
const boost::posix_time::time_duration EXCHANGE_TIMEOUT = boost::posix_time::milliseconds(100);
const boost::posix_time::time_duration GOOD_CALL_BUDGET = boost::posix_time::seconds(3);
constexpr int GOOD_CALL_TRIES = 5;
constexpr std::chrono::milliseconds GOOD_CALL_PAUSE{200}; // times the tries so far
constexpr std::chrono::seconds PEER_LIMIT{2};
constexpr std::chrono::seconds SETTLE_LIMIT{5};
constexpr std::chrono::seconds RUN_LIMIT{45};
const char* const HOST = "127.0.0.1";

constexpr std::uint8_t THROWS_RUNTIME_ERROR = 0xEE;
constexpr std::uint8_t THROWS_SYSTEM_ERROR = 0xEF;

enum class Ending
{
    halfClose, // FIN (after close_notify in a session), the socket kept until after the good call
    close,     // close at once: a reset when a response lies unread
    reset,     // linger 0: always a reset
    hold,      // nothing more until after the good call
};

struct Plan
{
    bool tls;
    bool concurrent;
    bool handshakeFirst;
    Ending ending;
    std::size_t peers;
    fuzzsupport::Delivery delivery;

    static Plan from(const std::array<std::uint8_t, 3>& head)
    {
        const bool tls = (head[0] & 1u) != 0;
        return Plan{tls,
                    (head[0] & 2u) != 0,
                    tls && (head[0] & 4u) != 0,
                    static_cast<Ending>(head[1] & 3u),
                    1u + ((head[1] >> 2) & 3u),
                    fuzzsupport::Delivery::from(head[2])};
    }

    std::size_t serverIndex() const { return (tls ? 2 : 0) + (concurrent ? 1 : 0); }

    std::string describe() const
    {
        static const char* const endings[] = {"half-close", "close", "reset", "hold"};
        return std::string(concurrent ? "a server of four exchanges at once"
                                      : "a server of one exchange at a time") +
               (tls ? " over TLS, " : " in plaintext, ") + std::to_string(peers) +
               (handshakeFirst ? " peers in sessions that " : " raw peers that ") +
               endings[static_cast<int>(ending)];
    }
};

/// The answer to a request, so that a good call can tell its own.
Message answerFor(const Message& request)
{
    return Message::acceptResponse(request.getVehicleId(), request.getVehicleId() * 7 + 1);
}

/// A server and the reports its error callback saw.
struct CountedServer
{
    Server::Ptr server;
    std::atomic<std::uint64_t> reports{0};
    uint16_t port = 0;

    void start(networking::Networking& net,
               std::size_t exchanges,
               std::shared_ptr<const tls::ServerContext> context)
    {
        Server::Options options;
        options.maxConcurrentExchanges = exchanges;
        options.requestTimeout = EXCHANGE_TIMEOUT;
        options.responseTimeout = EXCHANGE_TIMEOUT;
        options.tls = std::move(context);
        server = Server::create(net, options);
        server->advertiseService(
            HOST,
            0,
            [](const Server::Endpoint&, const Message& request) {
                if (request.getMessageType() == THROWS_RUNTIME_ERROR) {
                    throw std::runtime_error("the request callback refused the request");
                }
                if (request.getMessageType() == THROWS_SYSTEM_ERROR) {
                    throw boost::system::system_error(
                        boost::system::errc::make_error_code(boost::system::errc::permission_denied));
                }
                return answerFor(request);
            },
            [this](const boost::system::system_error&) {
                reports.fetch_add(1);
            });
        port = server->localEndpoint().port();
    }
};

/// What every run shares, made once.
struct Process
{
    Process()
        : certificates(testsupport::TestCertificates::get()),
          serverTls(tls::ServerContext::create(
              tls::ServerOptions{certificates.server, certificates.authorityPem, true})),
          clientTls(tls::ClientContext::create(
              tls::ClientOptions{certificates.authorityPem, certificates.client, "", true})),
          plainClient(clientNet), tlsClient(clientNet, clientTls)
    {
        for (std::size_t i = 0; i < servers.size(); ++i) {
            servers[i].start(serverNet, (i & 1) != 0 ? 4 : 1, (i & 2) != 0 ? serverTls : nullptr);
        }
    }

    ~Process()
    {
        for (auto& counted : servers) {
            counted.server->stop();
            counted.server.reset();
        }
    }

    const testsupport::TestCertificates& certificates;
    std::shared_ptr<const tls::ServerContext> serverTls;
    std::shared_ptr<const tls::ClientContext> clientTls;
    networking::Networking serverNet;
    networking::Networking clientNet{networking::WaitPolicy::backoff};
    Client plainClient;
    Client tlsClient;
    std::array<CountedServer, 4> servers; // by Plan::serverIndex()
    std::uint32_t nextVehicle = 1;
    std::size_t descriptors = 0; // before the first input
    fuzzsupport::Watchdog watchdog;
};

Process& process()
{
    static Process shared;
    return shared;
}

/// A readiness wait that gives up with timed_out at `deadline`.
networking::detail::CallerThreadTls::WaitReady waitUntil(Clock::time_point deadline)
{
    return [deadline](int fd, short events) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                throw boost::system::system_error(boost::asio::error::timed_out, "fuzz peer");
            }
            pollfd entry{fd, events, 0};
            if (::poll(&entry, 1, static_cast<int>(left.count()) + 1) > 0) {
                return;
            }
        }
    };
}

/// The peer of one run: connects, sends the payload as the plan says and
/// ends as it says; what it holds is let go when it is destroyed.
class Peer
{
public:
    Peer(const Plan& plan, const Bytes& payload, uint16_t port)
    {
        connection = testsupport::rawConnect(port);
        const int flags = ::fcntl(connection.get(), F_GETFL);
        testsupport::check(flags >= 0 && ::fcntl(connection.get(), F_SETFL, flags | O_NONBLOCK) == 0,
                           "fcntl");
        if (plan.handshakeFirst) {
            sendInSession(plan, payload);
        } else {
            sendRaw(plan, payload);
        }
    }

private:
    void sendRaw(const Plan& plan, const Bytes& payload)
    {
        plan.delivery.deliver(
            payload,
            [&](const unsigned char* data, std::size_t size) {
                return ::send(connection.get(), data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
            },
            [](std::chrono::microseconds pause) {
                std::this_thread::sleep_for(pause);
                return true;
            });
        end(plan.ending);
    }

    void sendInSession(const Plan& plan, const Bytes& payload)
    {
        // A handshake the server ends (a slow machine, its request timeout)
        // leaves this peer nothing to send; the good call is checked all the same.
        try {
            auto session = networking::detail::CallerThreadTls::client(
                *process().clientTls, connection.get(), HOST, waitUntil(Clock::now() + PEER_LIMIT));
            session.handshake();
            plan.delivery.deliver(
                payload,
                [&](const unsigned char* data, std::size_t size) {
                    session.writeAll(data, size);
                    return true;
                },
                [](std::chrono::microseconds pause) {
                    std::this_thread::sleep_for(pause);
                    return true;
                });
            if (plan.ending == Ending::halfClose) {
                session.sendCloseNotify();
            }
        } catch (const boost::system::system_error&) {
        }
        end(plan.ending);
    }

    void end(Ending ending)
    {
        switch (ending) {
        case Ending::halfClose:
            ::shutdown(connection.get(), SHUT_WR);
            break;
        case Ending::close:
            connection.reset();
            break;
        case Ending::reset:
            testsupport::resetConnection(connection);
            break;
        case Ending::hold:
            break;
        }
    }

    testsupport::Fd connection;
};

/// Calls the server as a client should; fails the run when no try is
/// answered. Returns how many tries it made.
int goodCall(const Plan& plan, uint16_t port)
{
    Client& client = plan.tls ? process().tlsClient : process().plainClient;
    std::string failures;
    for (int tries = 1; tries <= GOOD_CALL_TRIES; ++tries) {
        const auto request = Message::followerRequest(process().nextVehicle++);
        try {
            const auto response = client.call(HOST, port, request, GOOD_CALL_BUDGET);
            const auto expected = answerFor(request);
            if (response.data() != expected.data()) {
                fail("with " + plan.describe() + ", a good call was answered with another call's answer");
            }
            return tries;
        } catch (const std::exception& error) {
            failures += std::string(" '") + error.what() + "'";
        }
        std::this_thread::sleep_for(GOOD_CALL_PAUSE * tries);
    }
    fail("with " + plan.describe() + ", no good call was answered:" + failures);
}

std::string describe(const Server::Statistics& statistics, std::uint64_t reports)
{
    return "accepted " + std::to_string(statistics.accepted) + ", answered " +
           std::to_string(statistics.answered) + ", failed " + std::to_string(statistics.failed) +
           ", dropped " + std::to_string(statistics.dropped) + ", accept errors " +
           std::to_string(statistics.acceptErrors) + ", in progress " +
           std::to_string(statistics.inProgress) + ", reports " + std::to_string(reports);
}

/// Once every connection of the run has been taken and nothing is in
/// progress (and the last report has come: an exchange is counted just
/// before it is reported), the counters must add up.
void checkCounters(const Plan& plan, const CountedServer& counted, std::uint64_t connections)
{
    const bool settled = testsupport::eventually(
        [&] {
            const auto statistics = counted.server->statistics();
            return statistics.accepted == connections && statistics.inProgress == 0 &&
                   statistics.failed == counted.reports.load();
        },
        SETTLE_LIMIT);
    const auto statistics = counted.server->statistics();
    const auto reports = counted.reports.load();
    if (!settled) {
        fail("with " + plan.describe() + ", the server did not settle at " + std::to_string(connections) +
             " connections: " + describe(statistics, reports));
    }
    if (statistics.accepted != statistics.answered + statistics.failed + statistics.dropped ||
        statistics.dropped != 0 || statistics.acceptErrors != 0) {
        fail("with " + plan.describe() + ", the counters do not add up: " + describe(statistics, reports));
    }
}

void checkDescriptors(const Plan& plan)
{
    const auto expected = process().descriptors;
    if (!testsupport::eventually(
            [&] {
                return fuzzsupport::openDescriptors() == expected;
            },
            SETTLE_LIMIT)) {
        fail("with " + plan.describe() + ", the process holds " +
             std::to_string(fuzzsupport::openDescriptors()) + " descriptors, " + std::to_string(expected) +
             " before: " + fuzzsupport::listDescriptors());
    }
}

void run(const fuzzsupport::FuzzInput<3>& input)
{
    const Plan plan = Plan::from(input.head);
    const fuzzsupport::Watchdog::Armed armed(process().watchdog, RUN_LIMIT, "a run with " + plan.describe());
    CountedServer& counted = process().servers[plan.serverIndex()];
    std::uint64_t connections = counted.server->statistics().accepted + plan.peers;
    {
        // Each peer on a thread of its own, so that they overlap; they hold
        // what they hold until the good call is over.
        std::vector<std::optional<Peer>> peers(plan.peers);
        std::vector<std::thread> sending;
        for (auto& peer : peers) {
            sending.emplace_back([&] {
                peer.emplace(plan, input.payload, counted.port);
            });
        }
        for (auto& thread : sending) {
            thread.join();
        }
        connections += goodCall(plan, counted.port);
    }
    checkCounters(plan, counted, connections);
    if (process().descriptors != 0) {
        checkDescriptors(plan);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Every server with every kind of peer once, so that whatever a first
    // exchange makes for good is there before the descriptors are counted.
    for (std::uint8_t server = 0; server < 8; ++server) {
        const std::uint8_t warmUp[] = {server, 0, 0};
        run(fuzzsupport::FuzzInput<3>(warmUp, sizeof warmUp));
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Counted here rather than at the end of the warm-up: libFuzzer opens a
    // descriptor of its own in between.
    if (process().descriptors == 0) {
        process().descriptors = fuzzsupport::openDescriptors();
    }
    run(fuzzsupport::FuzzInput<3>(data, size));
    return 0;
}
