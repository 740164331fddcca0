#ifndef NETWORKING_TESTS_TLSSERVICESUPPORT_HPP
#define NETWORKING_TESTS_TLSSERVICESUPPORT_HPP

// A Server over TLS (or plaintext) on a loop of its own that records its
// reports and the certificates its peers showed, and a Client called by each
// of its paths: blocking on the caller's thread, blocking inside a handler of
// its loop, and asyncCall.

#include "PlatoonCreateNetworkMessage.hpp"
#include "PlatoonCreateNetworkService.hpp"
#include "ServerModes.hpp"
#include "TestCertificates.hpp"
#include "TestSupport.hpp"

#include <networking/Networking.hpp>
#include <networking/ServiceClient.hpp>
#include <networking/ServiceServer.hpp>
#include <networking/Tls.hpp>

#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace testsupport {

namespace tls = networking::tls;
using Message = protocol::PlatoonCreateNetworkMessage;
using Service = protocol::PlatoonCreateNetworkService;
using Server = networking::service::Server<Service>;
using Client = networking::service::Client<Service>;

inline const TestCertificates& certificates()
{
    return TestCertificates::get();
}

inline tls::ServerOptions serverUsing(const tls::Identity& identity)
{
    return tls::ServerOptions{identity, certificates().authorityPem, true};
}

inline tls::ClientOptions clientUsing(std::optional<tls::Identity> identity, std::string serverName = "")
{
    return tls::ClientOptions{certificates().authorityPem, std::move(identity), std::move(serverName)};
}

inline std::shared_ptr<const tls::ClientContext> goodClientContext()
{
    return tls::ClientContext::create(clientUsing(certificates().client));
}

/// The answer for a vehicle: a different one per vehicle. A request that is
/// no test vehicle's (the first bytes of a TLS hello, say) gets a fixed
/// refusal, whose bytes are no TLS record.
inline Message answerFor(const Message& request)
{
    if (request.getVehicleId() >= 1000000) {
        return Message::rejectResponse(0);
    }
    return Message::acceptResponse(request.getVehicleId(), request.getVehicleId() * 7 + 1);
}

/// The answer for a vehicle as the example's service gives it, whatever the
/// request's bytes: an accept for the same vehicle id. Its first four bytes
/// are the request's, so a TLS hello's record header comes back as the
/// answer's own.
inline Message echoingAnswerFor(const Message& request)
{
    return Message::acceptResponse(request.getVehicleId(), request.getVehicleId() * 7 + 1);
}

/// What a server reported, and the common names of the client certificates
/// its request callback was shown ("" for a peer without one) with whether
/// each exchange resumed a session.
class ServerRecord
{
public:
    void report(const boost::system::system_error& error)
    {
        std::lock_guard<std::mutex> lock(mutex);
        reported.push_back({error.code(), error.what()});
    }
    void peer(const Server::Peer& peer)
    {
        std::lock_guard<std::mutex> lock(mutex);
        names.push_back(peer.certificate ? peer.certificate->commonName : "");
        resumedSessions.push_back(peer.resumedSession);
    }
    struct Report
    {
        boost::system::error_code code;
        std::string what;
    };
    std::vector<Report> reports() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return reported;
    }
    std::vector<std::string> peers() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return names;
    }
    std::vector<bool> resumed() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return resumedSessions;
    }

private:
    mutable std::mutex mutex;
    std::vector<Report> reported;
    std::vector<std::string> names;
    std::vector<bool> resumedSessions;
};

/// A server on a loop of its own on 127.0.0.1; TLS when `context` is set.
class TestServer
{
public:
    TestServer(const ServerMode& mode,
               std::shared_ptr<const tls::ServerContext> context,
               boost::posix_time::time_duration timeout = boost::posix_time::seconds(1),
               Message (*answer)(const Message&) = answerFor)
    {
        auto options = mode.options<Server>();
        options.requestTimeout = timeout;
        options.responseTimeout = timeout;
        options.tls = std::move(context);
        server = Server::create(net, options);
        server->advertiseService(
            "127.0.0.1",
            0,
            [this, answer](const Server::Peer& peer, const Message& request) {
                record.peer(peer);
                return answer(request);
            },
            [this](const boost::system::system_error& error) {
                record.report(error);
            });
    }
    ~TestServer() { server->stop(); }

    uint16_t port() const { return server->localEndpoint().port(); }
    const ServerRecord& seen() const { return record; }
    Server::Statistics statistics() const { return server->statistics(); }

private:
    ServerRecord record;
    networking::Networking net;
    Server::Ptr server;
};

/// How a test calls.
enum class ClientPath
{
    blocking,       // call() on the test's thread
    blockingOnLoop, // call() inside a handler of the client's loop
    async,          // asyncCall()
};

inline const char* nameOf(ClientPath path)
{
    switch (path) {
    case ClientPath::blocking:
        return "Blocking";
    case ClientPath::blockingOnLoop:
        return "BlockingOnLoop";
    case ClientPath::async:
        return "Async";
    }
    return "?";
}

/// What one call came to: the answer, or the code and text of its failure.
struct CallOutcome
{
    std::optional<Message> response;
    boost::system::error_code code;
    std::string what;
    double seconds = 0;
};

inline std::ostream& operator<<(std::ostream& out, const CallOutcome& outcome)
{
    return out << (outcome.response ? "answered" : "failed") << " code " << outcome.code.category().name()
               << ":" << outcome.code.value() << " (" << outcome.code.message() << ") what '" << outcome.what
               << "' after " << outcome.seconds << " s";
}

/// A client on a loop of its own, calling 127.0.0.1 (or `host`) by one path.
class TestClient
{
public:
    explicit TestClient(std::shared_ptr<const tls::ClientContext> context) : client(net, std::move(context))
    {}
    explicit TestClient(Client::Options options) : client(net, std::move(options)) {}

    Client& get() { return client; }
    networking::Networking& networking() { return net; }

    CallOutcome call(ClientPath path,
                     uint16_t port,
                     uint32_t vehicle,
                     boost::posix_time::time_duration budget = boost::posix_time::seconds(2),
                     const std::string& host = "127.0.0.1")
    {
        const auto request = Message::followerRequest(vehicle);
        const auto started = Clock::now();
        CallOutcome outcome;
        switch (path) {
        case ClientPath::blocking:
            outcome = capture([&] {
                return client.call(host, port, request, budget);
            });
            break;
        case ClientPath::blockingOnLoop: {
            std::promise<CallOutcome> result;
            boost::asio::post(net.getIoService(), [&] {
                result.set_value(capture([&] {
                    return client.call(host, port, request, budget);
                }));
            });
            outcome = result.get_future().get();
            break;
        }
        case ClientPath::async: {
            std::promise<CallOutcome> result;
            client.asyncCall(
                host, port, request, budget, [&](const boost::system::error_code& error, Message response) {
                    CallOutcome seen;
                    seen.code = error;
                    if (!error) {
                        seen.response = response;
                    }
                    result.set_value(seen);
                });
            outcome = result.get_future().get();
            break;
        }
        }
        outcome.seconds = secondsSince(started);
        return outcome;
    }

private:
    template <typename Call> static CallOutcome capture(Call call)
    {
        CallOutcome outcome;
        try {
            outcome.response = call();
        } catch (const boost::system::system_error& error) {
            outcome.code = error.code();
            outcome.what = error.what();
        }
        return outcome;
    }

    networking::Networking net;
    Client client;
};

} // namespace testsupport

#endif
