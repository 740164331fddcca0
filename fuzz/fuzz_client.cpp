// The client against a fake server that writes the fuzz input and then
// closes, resets or stalls; by each path of a call (blocking on this thread,
// blocking inside a handler of the client's loop, asyncCall), in plaintext
// and over TLS, under both wait policies, to a numeric address or to a name,
// each call with a short budget.
//
// Checked for every input:
// - the call ends within its budget, give or take generous slack; with no
//   budget at all it neither connects nor succeeds;
// - a TLS call never succeeds (the server's bytes are not TLS it can trust);
// - a plaintext answer is the first 9 bytes the server wrote;
// - an asyncCall's handler runs exactly once (never twice, never dropped);
// - no descriptor outlives the run.
//
// The head of an input (FuzzInput.hpp):
//   byte 0  bits 0-1 the path (3 reads as asyncCall), bit 2 TLS, bit 3 the
//           backoff wait policy (else spin), bit 4 the host by name, bits
//           5-6 the budget (BUDGETS)
//   byte 1  bits 0-1 how the server ends (Ending), bit 2 it reads the
//           request before it writes, bits 3-4 the client's loop is kept
//           busy for that many 250 µs steps as the call starts (occupy)
//   byte 2  how the bytes are split (Delivery)

#include "FuzzFailure.hpp"
#include "FuzzInput.hpp"
#include "OpenDescriptors.hpp"
#include "Signal.hpp"
#include "Watchdog.hpp"

#include "PlatoonCreateNetworkMessage.hpp"
#include "PlatoonCreateNetworkService.hpp"
#include "TestCertificates.hpp"
#include "TestSupport.hpp"

#include <networking/Networking.hpp>
#include <networking/ServiceClient.hpp>
#include <networking/Tls.hpp>

#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace {

using fuzzsupport::Bytes;
using fuzzsupport::fail;
using Message = protocol::PlatoonCreateNetworkMessage;
using Client = networking::service::Client<protocol::PlatoonCreateNetworkService>;
using Clock = std::chrono::steady_clock;

// A loaded machine under ASan may be late by far more than the budget (two
// runs of this target stalled together for 2 s on one that ran out of
// memory); a call that ends later than this is a call that did not end.
constexpr std::chrono::seconds SLACK{5};

enum class Path
{
    blocking,
    blockingOnLoop,
    async,
};

enum class Ending
{
    halfClose, // FIN after the bytes, the socket kept until the call is over
    close,     // close at once: a reset when the request lies unread
    reset,     // linger 0: always a reset
    stall,     // nothing more until the call is over
};

/// The budgets an input may choose: short, shorter, a microsecond (which
/// ends at once unless a first attempt completes a step at once) and none.
const std::array<std::chrono::microseconds, 4> BUDGETS = {std::chrono::milliseconds(50),
                                                          std::chrono::milliseconds(10),
                                                          std::chrono::microseconds(1),
                                                          std::chrono::microseconds(0)};

struct Plan
{
    Path path;
    bool tls;
    bool backoff;
    bool byName; // "localhost", resolved (the listener is on 127.0.0.1 only), else "127.0.0.1"
    std::chrono::microseconds budget;
    Ending ending;
    bool readFirst;
    unsigned loopBusySteps;
    fuzzsupport::Delivery delivery;

    static Plan from(const std::array<std::uint8_t, 3>& head)
    {
        const unsigned path = head[0] & 3u;
        return Plan{path == 3 ? Path::async : static_cast<Path>(path),
                    (head[0] & 4u) != 0,
                    (head[0] & 8u) != 0,
                    (head[0] & 16u) != 0,
                    BUDGETS[(head[0] >> 5) & 3u],
                    static_cast<Ending>(head[1] & 3u),
                    (head[1] & 4u) != 0,
                    (head[1] >> 3) & 3u,
                    fuzzsupport::Delivery::from(head[2])};
    }

    std::string describe() const
    {
        static const char* const paths[] = {"blocking call", "blocking call on the loop", "asyncCall"};
        static const char* const endings[] = {"half-closes", "closes", "resets", "stalls"};
        return std::string(paths[static_cast<int>(path)]) + " to " + host() +
               (tls ? " over TLS" : " in plaintext") + (backoff ? " (backoff)" : " (spin)") +
               " with a budget of " + std::to_string(budget.count()) + " µs against a server that " +
               endings[static_cast<int>(ending)];
    }

    const char* host() const { return byName ? "localhost" : "127.0.0.1"; }

    boost::posix_time::time_duration timeout() const
    {
        return boost::posix_time::microseconds(budget.count());
    }
};

/// A client on a loop of its own.
struct CallingLoop
{
    explicit CallingLoop(networking::WaitPolicy policy,
                         std::shared_ptr<const networking::tls::ClientContext> tls)
        : net(policy), plain(net), overTls(net, std::move(tls))
    {}

    networking::Networking net;
    Client plain;
    Client overTls;
};

/// What every run shares, made once.
struct Process
{
    Process()
        : certificates(testsupport::TestCertificates::get()),
          tls(networking::tls::ClientContext::create(
              networking::tls::ClientOptions{certificates.authorityPem, certificates.client, "", true})),
          spin(networking::WaitPolicy::spin, tls), backoff(networking::WaitPolicy::backoff, tls)
    {
        const int flags = ::fcntl(listener.fd(), F_GETFL);
        testsupport::check(flags >= 0 && ::fcntl(listener.fd(), F_SETFL, flags | O_NONBLOCK) == 0, "fcntl");
    }

    const testsupport::TestCertificates& certificates;
    std::shared_ptr<const networking::tls::ClientContext> tls;
    CallingLoop spin;
    CallingLoop backoff;
    testsupport::RawListener listener{128};
    std::size_t descriptors = 0; // before the first input
    fuzzsupport::Watchdog watchdog;
};

Process& process()
{
    static Process shared;
    return shared;
}

/// Takes what the call left in the backlog, so that the next run's
/// connection is the next run's; how many there were.
std::size_t drainBacklog(int listener)
{
    for (std::size_t taken = 0;; ++taken) {
        const int left = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (left < 0) {
            return taken;
        }
        ::close(left);
    }
}

/// The fake server of one run, on a thread of its own: it takes the call's
/// connection, writes the payload as the plan says and ends it; it stops
/// wherever it is once `callOver` is raised. Returns how many connections
/// it took.
std::size_t
playServer(int listener, const Plan& plan, const Bytes& payload, const fuzzsupport::Signal& callOver)
{
    pollfd waitFor[2] = {{listener, POLLIN, 0}, {callOver.descriptor(), POLLIN, 0}};
    while (::poll(waitFor, 2, -1) < 1) {
    }
    testsupport::Fd connection;
    if ((waitFor[0].revents & POLLIN) != 0) {
        connection = testsupport::Fd(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    }
    const std::size_t taken = connection.valid() ? 1 : 0;
    if (connection.valid()) {
        if (plan.readFirst) {
            pollfd request[2] = {{connection.get(), POLLIN, 0}, {callOver.descriptor(), POLLIN, 0}};
            while (::poll(request, 2, -1) < 1) {
            }
            unsigned char scratch[4096];
            while (::recv(connection.get(), scratch, sizeof scratch, 0) > 0) {
            }
        }
        // The pause of the delivery comes first too, so that even an empty
        // payload's ending can fall anywhere in the call's first steps.
        callOver.waitFor(plan.delivery.pause);
        plan.delivery.deliver(
            payload,
            [&](const unsigned char* data, std::size_t size) {
                return !callOver.raised() &&
                       ::send(connection.get(), data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
            },
            [&](std::chrono::microseconds pause) {
                return !callOver.waitFor(pause);
            });
        switch (plan.ending) {
        case Ending::halfClose:
            ::shutdown(connection.get(), SHUT_WR);
            callOver.wait();
            break;
        case Ending::close:
            connection.reset();
            break;
        case Ending::reset:
            testsupport::resetConnection(connection);
            break;
        case Ending::stall:
            callOver.wait();
            break;
        }
    }
    callOver.wait();
    connection.reset();
    return taken + drainBacklog(listener);
}

/// What a call came to.
struct Outcome
{
    std::optional<Message> response;
    std::string failure;
};

template <typename Call> Outcome capture(Call call)
{
    Outcome outcome;
    try {
        outcome.response = call();
    } catch (const std::exception& error) { // system_error, or runtime_error for a used-up budget
        outcome.failure = error.what();
    }
    return outcome;
}

/// Keeps the loop thread busy in `steps` handlers of 250 µs, one posted by
/// the other, so that the loop's own work (the call's completions) comes in
/// between them.
void occupy(networking::Networking& net, unsigned steps)
{
    if (steps == 0) {
        return;
    }
    boost::asio::post(net.getIoService(), [&net, steps] {
        const auto until = Clock::now() + std::chrono::microseconds(250);
        while (Clock::now() < until) {
        }
        occupy(net, steps - 1);
    });
}

Outcome call(const Plan& plan, uint16_t port)
{
    CallingLoop& loop = plan.backoff ? process().backoff : process().spin;
    Client& client = plan.tls ? loop.overTls : loop.plain;
    const auto request = Message::followerRequest(7);
    switch (plan.path) {
    case Path::blocking:
        occupy(loop.net, plan.loopBusySteps);
        return capture([&] {
            return client.call(plan.host(), port, request, plan.timeout());
        });
    case Path::blockingOnLoop: {
        std::promise<Outcome> result;
        boost::asio::post(loop.net.getIoService(), [&] {
            result.set_value(capture([&] {
                return client.call(plan.host(), port, request, plan.timeout());
            }));
        });
        occupy(loop.net, plan.loopBusySteps);
        return result.get_future().get();
    }
    case Path::async: {
        std::promise<Outcome> result;
        auto future = result.get_future();
        auto runs = std::make_shared<std::atomic<int>>(0);
        client.asyncCall(plan.host(),
                         port,
                         request,
                         plan.timeout(),
                         [result = std::move(result), runs](const boost::system::error_code& error,
                                                            const Message& response) mutable {
                             if (runs->fetch_add(1) != 0) {
                                 fail("an asyncCall handler ran twice");
                             }
                             Outcome outcome;
                             if (error) {
                                 outcome.failure = error.message();
                             } else {
                                 outcome.response = response;
                             }
                             result.set_value(std::move(outcome));
                         });
        occupy(loop.net, plan.loopBusySteps);
        try {
            return future.get();
        } catch (const std::future_error&) {
            fail("an asyncCall handler was destroyed without running");
        }
    }
    }
    return {};
}

void check(const Plan& plan,
           const Bytes& payload,
           const Outcome& outcome,
           Clock::duration took,
           std::size_t connections)
{
    if (took > plan.budget + SLACK) {
        const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
        fail("a " + plan.describe() + " took " + std::to_string(tookMs) + " ms and ended with " +
             (outcome.response ? "an answer" : "'" + outcome.failure + "'"));
    }
    if (plan.budget.count() == 0 && (outcome.response || connections != 0)) {
        fail("a " + plan.describe() + (outcome.response ? " succeeded" : " connected"));
    }
    if (!outcome.response) {
        return;
    }
    if (plan.tls) {
        fail("a " + plan.describe() + " succeeded against bytes that are no TLS server's");
    }
    if (payload.size() < Message::WIRE_SIZE ||
        outcome.response->data() != Bytes(payload.begin(), payload.begin() + Message::WIRE_SIZE)) {
        fail("a " + plan.describe() + " answered with bytes the server did not send first");
    }
}

void checkDescriptors(const Plan& plan)
{
    const auto expected = process().descriptors;
    if (!testsupport::eventually(
            [&] {
                return fuzzsupport::openDescriptors() == expected;
            },
            std::chrono::seconds(1))) {
        fail("after a " + plan.describe() + " the process holds " +
             std::to_string(fuzzsupport::openDescriptors()) + " descriptors, " + std::to_string(expected) +
             " before: " + fuzzsupport::listDescriptors());
    }
}

void run(const fuzzsupport::FuzzInput<3>& input)
{
    const Plan plan = Plan::from(input.head);
    const int listener = process().listener.fd();
    const uint16_t port = process().listener.port();
    {
        const fuzzsupport::Signal callOver;
        std::size_t connections = 0;
        std::thread server([&] {
            connections = playServer(listener, plan, input.payload, callOver);
        });
        Outcome outcome;
        Clock::duration took{};
        {
            // Twice the slack: a call that does end late is reported below,
            // with how it ended.
            const fuzzsupport::Watchdog::Armed armed(
                process().watchdog, plan.budget + 2 * SLACK, "a " + plan.describe());
            const auto started = Clock::now();
            outcome = call(plan, port);
            took = Clock::now() - started;
        }
        callOver.raise();
        server.join();
        check(plan, input.payload, outcome, took, connections);
    }
    if (process().descriptors != 0) {
        checkDescriptors(plan);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Every path, transport, policy and host once, so that whatever a first call
    // makes for good is there before the descriptors are counted.
    for (std::uint8_t call = 0; call < 32; ++call) {
        const std::uint8_t warmUp[] = {call, 0, 0};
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
