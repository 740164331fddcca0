#ifndef NETWORKING_TESTS_NETFAULTHOSTS_HPP
#define NETWORKING_TESTS_NETFAULTHOSTS_HPP

// The library's server and client placed on the hosts of a NetFaultBed, with
// what the fault tests look at: requests seen, failures reported, outcomes
// of calls.

#include "NetFaultBed.hpp"
#include "PlatoonCreateNetworkMessage.hpp"
#include "PlatoonCreateNetworkService.hpp"
#include "TestSupport.hpp"

#include <networking/Networking.hpp>
#include <networking/ServiceClient.hpp>
#include <networking/ServiceServer.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace netfault {

using Message = protocol::PlatoonCreateNetworkMessage;
using Server = networking::service::Server<protocol::PlatoonCreateNetworkService>;
using Client = networking::service::Client<protocol::PlatoonCreateNetworkService>;
using boost::system::error_code;
using boost::system::system_error;

/// A library server listening on a server host: the two-host bed's on a
/// port the system chose, or `host` on `listenPort` (0: the system chooses).
class ServerHost
{
public:
    using Make = std::function<Server::Ptr(networking::Networking&)>;

    static Server::Ptr makeDefault(networking::Networking& net) { return Server::create(net); }

    /// `duringRequest` runs on the loop thread inside each request callback.
    explicit ServerHost(
        NetFaultBed& bed, std::function<void()> duringRequest = [] {}, Make make = makeDefault)
        : ServerHost(bed, Host::Server, 0, std::move(duringRequest), std::move(make))
    {}

    ServerHost(
        NetFaultBed& bed,
        Host host,
        uint16_t listenPort,
        std::function<void()> duringRequest = [] {},
        Make make = makeDefault)
        : address(addressOf(host)), duringRequest(std::move(duringRequest))
    {
        bed.on(host, [&] {
            net = std::make_unique<networking::Networking>();
            server = make(*net);
            server->advertiseService(
                address,
                listenPort,
                [this](const Server::Endpoint&, const Message& request) {
                    return answer(request);
                },
                [this](const system_error& error) {
                    report(error.code());
                });
        });
        port = server->localEndpoint().port();
    }

    ~ServerHost()
    {
        server->stop();
        server.reset();
        net.reset();
    }

    ServerHost(const ServerHost&) = delete;
    ServerHost& operator=(const ServerHost&) = delete;

    const char* const address;
    uint16_t port = 0;

    long requests() const { return requestCount; }

    std::vector<error_code> reports() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return reportCodes;
    }

    /// When each request callback began.
    std::vector<testsupport::Clock::time_point> requestTimes() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return times;
    }

private:
    Message answer(const Message& request)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            times.push_back(testsupport::Clock::now());
        }
        ++requestCount;
        duringRequest();
        return Message::acceptResponse(request.getVehicleId(), 1);
    }

    void report(const error_code& code)
    {
        std::lock_guard<std::mutex> lock(mutex);
        reportCodes.push_back(code);
    }

    std::function<void()> duringRequest;
    mutable std::mutex mutex;
    std::vector<error_code> reportCodes;
    std::vector<testsupport::Clock::time_point> times;
    std::atomic<long> requestCount{0};
    std::unique_ptr<networking::Networking> net;
    Server::Ptr server;
};

/// A library server on each of the three server hosts of a bed, all on one
/// port, so that a name with their addresses reaches any of them.
class ServerOnEachHost
{
public:
    explicit ServerOnEachHost(NetFaultBed& bed)
    {
        for (const Host host : THREE_SERVER_HOSTS) {
            // The first port the system chose is free on the other hosts: each
            // is a network namespace of its own.
            servers.push_back(std::make_unique<ServerHost>(bed, host, servers.empty() ? 0 : port()));
        }
    }

    uint16_t port() const { return servers.front()->port; }

    ServerHost& on(Host host)
    {
        return *servers.at(static_cast<std::size_t>(host) - static_cast<std::size_t>(Host::Server1));
    }

    /// The requests each host's server has answered, in the order of THREE_SERVER_HOSTS.
    std::vector<long> requests() const
    {
        std::vector<long> counts;
        for (const auto& server : servers) {
            counts.push_back(server->requests());
        }
        return counts;
    }

private:
    std::vector<std::unique_ptr<ServerHost>> servers;
};

/// A Networking whose loop thread runs on the client host. Calls through it
/// must be made from threads on the client host too.
class ClientHost
{
public:
    explicit ClientHost(NetFaultBed& bed)
    {
        bed.on(Host::Client, [&] {
            net = std::make_unique<networking::Networking>();
        });
    }

    networking::Networking& networking() { return *net; }

private:
    std::unique_ptr<networking::Networking> net;
};

/// How one call ended.
struct Outcome
{
    double seconds = 0;
    bool answered = false;     // the right response arrived
    error_code code;           // a system_error's code
    bool budgetUsedUp = false; // std::runtime_error: no budget left between steps
};

/// A blocking call of `host` (an address or a name) from the calling thread.
inline Outcome timedCall(Client& client,
                         const std::string& host,
                         uint16_t port,
                         protocol::VehicleId vehicle,
                         boost::posix_time::time_duration budget)
{
    Outcome outcome;
    const auto start = testsupport::Clock::now();
    try {
        const auto response = client.call(host, port, Message::followerRequest(vehicle), budget);
        outcome.answered = response.getVehicleId() == vehicle &&
                           response.getMessageType() == protocol::messageTypes::ACCEPT_RESPONSE;
    } catch (const system_error& error) {
        outcome.code = error.code();
    } catch (const std::runtime_error&) {
        outcome.budgetUsedUp = true;
    }
    outcome.seconds = testsupport::secondsSince(start);
    return outcome;
}

/// A call of the two-host bed's server host.
inline Outcome
timedCall(Client& client, uint16_t port, protocol::VehicleId vehicle, boost::posix_time::time_duration budget)
{
    return timedCall(client, SERVER_ADDRESS, port, vehicle, budget);
}

/// The codes a call or a server report may carry when the link loses,
/// delays or drops packets.
inline bool isLinkFailureCode(const error_code& code)
{
    namespace error = boost::asio::error;
    return code == error::operation_aborted || code == error::eof || code == error::connection_reset ||
           code == error::broken_pipe;
}

/// As above, over TLS: a peer that goes while the other side is in a
/// handshake or a record leaves it with a truncated stream.
inline bool isTlsLinkFailureCode(const error_code& code)
{
    return isLinkFailureCode(code) || code == boost::asio::ssl::error::stream_truncated;
}

} // namespace netfault

#endif
