// Every function and option that takes a time_duration takes a std::chrono
// duration too: each is called both ways with the same durations, and must
// come to the same outcome, to the exception's type, code and text.
#include <networking/Duration.hpp>

#include "AnsweringServer.hpp"
#include "PlatoonCreateNetworkMessage.hpp"
#include "PlatoonCreateNetworkService.hpp"
#include "TestSupport.hpp"

#include <networking/Message.hpp>
#include <networking/Networking.hpp>
#include <networking/ServiceClient.hpp>
#include <networking/ServiceServer.hpp>
#include <networking/Utils.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

namespace pt = boost::posix_time;
using namespace std::chrono_literals;
using protocol::PlatoonCreateNetworkMessage;
using Service = protocol::PlatoonCreateNetworkService;
using Client = networking::service::Client<Service>;
using Server = networking::service::Server<Service>;
using testsupport::AnsweringServer;

// What a call came to, in one comparable line.
std::string outcomeOf(const std::function<std::string()>& call)
{
    // The order of the handlers matters: system_error derives from std::exception, so the general
    // handler placed first would lose the category and the code.
    try {
        return call();
    } catch (const boost::system::system_error& error) {
        return std::string("system_error ") + error.code().category().name() + ":" + std::to_string(error.code().value()) + " " + error.what();
    } catch (const std::exception& error) {
        // typeid on the reference gives the type that was thrown, not std::exception. Its name
        // differs between compilers, which does no harm because both texts compared come from the
        // same run.
        return std::string(typeid(error).name()) + ": " + error.what();
    }
}

// The same duration in both forms.
struct Pair
{
    const char* name;
    pt::time_duration posix;
    std::chrono::nanoseconds chrono;
};

// The largest chrono value is 9223372036854775807 ns, which is no whole number of microseconds.
// The posix side is rounded up to 9223372036854776 us, so it is not shorter than its partner.
const Pair pairs[] = {
    {"zero", pt::time_duration(0, 0, 0), 0ns},
    {"negative", pt::milliseconds(-5), -5ms},
    // Long enough that a call on a loaded machine never runs out of it.
    {"positive", pt::seconds(10), 10s},
    {"largest", pt::microseconds(std::chrono::ceil<std::chrono::microseconds>(std::chrono::nanoseconds::max()).count()),
     std::chrono::nanoseconds::max()},
};

// One function of the library, called with either form of a duration.
struct Operation
{
    // Both functions return the outcome as text, with an exception already turned into its
    // description, so a failing call can be compared like a successful one.
    const char* name;
    std::function<std::string(const pt::time_duration&)> posix;
    std::function<std::string(std::chrono::nanoseconds)> chrono;
};

// Holds what the calls share: a server that answers, and separate Networking objects for the
// client and server sides. Members are destroyed in reverse order, so the client goes before the
// clientNet it was built on.
class ChronoDurations : public ::testing::Test
{
protected:
    // A generic call made into both forms of an Operation.
    template <typename Call> static Operation both(const char* name, Call call)
    {
        // The call is a generic lambda, instantiated once for each duration type, so the type of
        // the argument alone decides which form of the library function is used. Each closure
        // keeps its own copy of it.
        return Operation{name,
                         [call](const pt::time_duration& timeout) {
                             return outcomeOf([&] {
                                 return call(timeout);
                             });
                         },
                         [call](std::chrono::nanoseconds timeout) {
                             return outcomeOf([&] {
                                 return call(timeout);
                             });
                         }};
    }

    // The closures capture this, so the returned operations must not outlive the fixture. The port
    // and the request are captured by value, because they are locals of this function.
    std::vector<Operation> operations()
    {
        const auto port = answering.port();
        const auto request = PlatoonCreateNetworkMessage::followerRequest(7);
        return {
            both("Client::call(host)",
                 [this, port, request](auto timeout) {
                     return std::to_string(client.call("127.0.0.1", port, request, timeout).getPlatoonId());
                 }),
            both("Client::call(endpoints)",
                 [this, port, request](auto timeout) {
                     boost::asio::ip::tcp::resolver resolver(clientNet.getIoService());
                     const auto endpoints = resolver.resolve("127.0.0.1", std::to_string(port));
                     // Just the first iterator is passed on: the end of a resolver's results is a
                     // default-constructed iterator, so no second one is needed to mark it.
                     return std::to_string(client.call(endpoints.begin(), request, timeout).getPlatoonId());
                 }),
            both("Client::asyncCall",
                 [this, port, request](auto timeout) {
                     // With use_future an error of the asynchronous call is rethrown by get(), so
                     // it reaches outcomeOf() as an exception, as it does for the blocking calls.
                     return std::to_string(
                         client.asyncCall("127.0.0.1", port, request, timeout, boost::asio::use_future)
                             .get()
                             .getPlatoonId());
                 }),
            both("utils::connect and message::send/receive",
                 [this, port, request](auto timeout) {
                     boost::asio::ip::tcp::socket socket(clientNet.getIoService());
                     const boost::asio::ip::tcp::endpoint server(boost::asio::ip::make_address("127.0.0.1"), port);
                     // The addresses of one endpoint and of the place just past it serve as a
                     // range of one element. The timeout is passed anew to connect, send and
                     // receive.
                     networking::utils::connect(clientNet, socket, &server, &server + 1, timeout);
                     networking::message::send(clientNet, socket, request, timeout);
                     return std::to_string(
                         networking::message::receive<PlatoonCreateNetworkMessage>(clientNet, socket, timeout)
                             .getPlatoonId());
                 }),
            both("utils::write and read",
                 [this, port, request](auto timeout) {
                     boost::asio::ip::tcp::socket socket(clientNet.getIoService());
                     const boost::asio::ip::tcp::endpoint server(boost::asio::ip::make_address("127.0.0.1"), port);
                     // The connect has a fixed 5 seconds, so that the tested duration applies to
                     // write and read alone. Given zero here, the call could end before reaching
                     // them.
                     networking::utils::connect(clientNet, socket, &server, &server + 1, pt::seconds(5));
                     const auto bytes = request.data();
                     networking::utils::write(clientNet, socket, boost::asio::buffer(bytes), timeout);
                     auto answer = PlatoonCreateNetworkMessage::emptyBuffer();
                     networking::utils::read(clientNet, socket, boost::asio::buffer(answer), timeout);
                     return std::to_string(PlatoonCreateNetworkMessage(answer).getPlatoonId());
                 }),
            both("DeadlineTimer::asyncWait",
                 [this](auto timeout) {
                     // Zero or less fires at once; 10 s and the largest do not
                     // (when they fire is pinned below).
                     auto timer = networking::utils::DeadlineTimer::create(clientNet.getIoService());
                     // The flag is shared with the handler, so it stays valid if the handler is
                     // still held after this call has returned.
                     auto fired = std::make_shared<std::atomic<bool>>(false);
                     timer->asyncWait(timeout, [fired] {
                         fired->store(true);
                     });
                     const bool soon = testsupport::eventually(
                         [&] {
                             return fired->load();
                         },
                         200ms);
                     // The durations of 10 s and above are still pending here, so the wait is
                     // called off before the next operation.
                     timer->disable();
                     return std::string(soon ? "fired at once" : "pending");
                 }),
            both("Server::Options timeouts",
                 [this](auto timeout) {
                     Server::Options options;
                     options.requestTimeout = timeout;
                     options.responseTimeout = timeout;
                     options.idleTimeout = timeout;
                     auto server = Server::create(serverNet, options);
                     // The stored values are part of the outcome, so a wrong conversion shows even
                     // when create() succeeds: 10 s must read 10000000 us in both forms. A refused
                     // value arrives as the exception's text instead.
                     return std::string("created, request timeout ") +
                            std::to_string(server->options().requestTimeout.total_microseconds()) +
                            " us, idle timeout " +
                            std::to_string(server->options().idleTimeout.total_microseconds()) + " us";
                 }),
            both("Server::Options handlerTimeout",
                 [this](auto timeout) {
                     // Set apart from the other timeouts, because create() refuses a
                     // requestTimeout of zero, and that would hide what becomes of this one.
                     Server::Options options;
                     options.handlerTimeout = timeout;
                     auto server = Server::create(serverNet, options);
                     return std::string("created, handler timeout ") +
                            std::to_string(server->options().handlerTimeout.total_microseconds()) + " us";
                 }),
            both("Server::drain",
                 [this](auto timeout) {
                     auto server = Server::create(serverNet);
                     // Port 0 lets the system choose a free port. No client connects to this
                     // server, so drain() has no request to wait for.
                     server->advertiseService("127.0.0.1", 0, [](const Server::Endpoint&, const PlatoonCreateNetworkMessage& m) {
                         return m;
                     });
                     return std::string(server->drain(timeout) ? "drained" : "not drained");
                 }),
        };
    }

    AnsweringServer answering;
    networking::Networking clientNet;
    networking::Networking serverNet;
    Client client{clientNet};
};

TEST_F(ChronoDurations, EveryFormComesToTheSameOutcomeAsItsTimeDurationForm)
{
    for (const auto& operation : operations()) {
        for (const auto& pair : pairs) {
            const auto posix = operation.posix(pair.posix);
            const auto chrono = operation.chrono(pair.chrono);
            EXPECT_EQ(chrono, posix) << operation.name << ", " << pair.name;
            // Two empty texts would be equal too, so the outcome must also say something.
            EXPECT_FALSE(posix.empty()) << operation.name << ", " << pair.name;
        }
    }
}

// The table above compares the two forms; these pin what they both come to.
TEST_F(ChronoDurations, ZeroEndsAtOnceAndTheLargestWaitsAsLongAsNeeded)
{
    const auto port = answering.port();
    const auto request = PlatoonCreateNetworkMessage::followerRequest(7);
    // hours::max() is far more than the roughly 2562047 hours that fit into 64-bit nanoseconds. A
    // plain conversion would overflow, and a result wrapped to a negative value would end the call
    // at once.
    EXPECT_EQ(client.call("127.0.0.1", port, request, std::chrono::hours::max()).getPlatoonId(),
              testsupport::platoonOf(7));
    try {
        client.call("127.0.0.1", port, request, 0ms);
        FAIL() << "a call with no budget succeeded";
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code(), boost::asio::error::operation_aborted);
    }
    auto timer = networking::utils::DeadlineTimer::create(clientNet.getIoService());
    std::atomic<bool> fired{false};
    timer->asyncWait(300ms, [&fired] {
        fired = true;
    });
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            return fired.load();
        },
        10s));
    // The flag is still set from the first wait, and without this reset the check below would see
    // it and fail.
    fired = false;
    timer->asyncWait(std::chrono::hours::max(), [&fired] {
        fired = true;
    });
    // Waits out the full 300 ms, since success here means that nothing happens.
    EXPECT_FALSE(testsupport::eventually(
        [&] {
            return fired.load();
        },
        300ms));
    timer->disable();

    Server::Options options;
    // The assignment itself accepts zero; it is create() that refuses it.
    options.requestTimeout = 0ms;
    EXPECT_THROW(Server::create(serverNet, options), std::invalid_argument);
    options.requestTimeout = std::chrono::hours::max();
    EXPECT_NO_THROW(Server::create(serverNet, options));
}

} // namespace
