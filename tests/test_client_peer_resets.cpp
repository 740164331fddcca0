// A server that resets every connection as soon as it has accepted it. The
// reset can land between any two steps of a call: after the connect has
// completed and before the handshake's first step asks for the peer, in the
// middle of the handshake, before the request goes out. Whichever it is,
// every call fails once, with an error, on every path and both transports,
// and its client's loop goes on.
#include <networking/ServiceClient.hpp>

#include "PlatoonCreateNetworkMessage.hpp"
#include "PlatoonCreateNetworkService.hpp"
#include "TestCertificates.hpp"
#include "TestSupport.hpp"

#include <networking/Networking.hpp>
#include <networking/Tls.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
namespace tls = networking::tls;
using Message = protocol::PlatoonCreateNetworkMessage;
using Client = networking::service::Client<protocol::PlatoonCreateNetworkService>;
using boost::system::error_code;

/// Keeps the thread busy for `span`: shorter and more even than a sleep.
void busyFor(std::chrono::microseconds span)
{
    const auto until = Clock::now() + span;
    while (Clock::now() < until) {
    }
}

/// Accepts every connection on a thread of its own and resets it at once,
/// or up to a millisecond later, spread so that over many calls the resets
/// fall on every stage of a call's first steps, also in the few
/// microseconds between the connect's completion and the handshake.
class ResettingListener
{
public:
    ResettingListener()
        : worker([this] {
              for (unsigned accepted = 0; !stopping;) {
                  Fd connection = listener.accept(20ms);
                  if (connection.valid()) {
                      busyFor(std::chrono::microseconds(accepted++ * 37 % 1000));
                      resetConnection(connection);
                  }
              }
          })
    {}
    ~ResettingListener()
    {
        stopping = true;
        worker.join();
    }
    ResettingListener(const ResettingListener&) = delete;
    ResettingListener& operator=(const ResettingListener&) = delete;

    uint16_t port() const { return listener.port(); }

private:
    RawListener listener{512};
    std::atomic<bool> stopping{false};
    std::thread worker; // last: it uses the members above
};

enum class Path
{
    async,
    blocking,
    blockingOnLoop,
};

struct ResetCase
{
    const char* name;
    bool overTls;
    Path path;
    bool endpointList; // the resolved-endpoint form instead of a numeric host
    int calls;
};

void PrintTo(const ResetCase& resetCase, std::ostream* out)
{
    *out << resetCase.name;
}

class ClientPeerResets : public testing::TestWithParam<ResetCase>
{
protected:
    std::shared_ptr<const tls::ClientContext> context() const
    {
        if (!GetParam().overTls) {
            return nullptr;
        }
        const auto& made = TestCertificates::get();
        return tls::ClientContext::create(tls::ClientOptions{made.authorityPem, made.client, ""});
    }

    ResettingListener server;
};

// Many calls, a few in flight at a time, with short handlers of other work
// queued on the loop between them: every call completes exactly once, with
// an error.
TEST_P(ClientPeerResets, EveryCallFailsOnceAndTheLoopGoesOn)
{
    const auto& run = GetParam();
    const auto request = Message::followerRequest(7);
    const auto budget = boost::posix_time::seconds(5);
    const boost::asio::ip::tcp::endpoint target(boost::asio::ip::make_address("127.0.0.1"), server.port());
    const std::vector<boost::asio::ip::tcp::endpoint> list{target};
    const auto resolved = Client::Resolver::results_type::create(list.begin(), list.end(), "", "");
    const Client::EndpointIterator listEntry = resolved.begin();

    std::vector<std::atomic<int>> completions(static_cast<std::size_t>(run.calls));
    std::vector<std::atomic<bool>> succeeded(static_cast<std::size_t>(run.calls));
    std::atomic<int> inFlight{0};
    std::atomic<int> otherHandlersRun{0};
    // After the state its handlers use, so that it goes first.
    networking::Networking net;
    Client client(net, context());
    auto done = [&](int call, const error_code& error) {
        succeeded[static_cast<std::size_t>(call)] = !error;
        ++completions[static_cast<std::size_t>(call)];
        --inFlight;
    };
    auto blockingCall = [&] {
        if (run.endpointList) {
            return client.call(listEntry, request, budget);
        }
        return client.call("127.0.0.1", server.port(), request, budget);
    };

    for (int call = 0; call < run.calls; ++call) {
        const auto waitingSince = Clock::now();
        while (inFlight >= 8) {
            ASSERT_LT(secondsSince(waitingSince), 30.0) << "calls stopped completing at " << call;
            std::this_thread::yield();
        }
        ++inFlight;
        switch (run.path) {
        case Path::async: {
            auto handler = [&done, call](const error_code& error, const Message&) {
                done(call, error);
            };
            if (run.endpointList) {
                client.asyncCall(listEntry, request, budget, handler);
            } else {
                client.asyncCall("127.0.0.1", server.port(), request, budget, handler);
            }
            break;
        }
        case Path::blocking:
            try {
                blockingCall();
                done(call, {});
            } catch (const boost::system::system_error& error) {
                done(call, error.code());
            } catch (const std::exception&) {
                done(call, boost::asio::error::fault);
            }
            break;
        case Path::blockingOnLoop:
            boost::asio::post(net.getIoService(), [&, call] {
                try {
                    blockingCall();
                    done(call, {});
                } catch (const boost::system::system_error& error) {
                    done(call, error.code());
                } catch (const std::exception&) {
                    done(call, boost::asio::error::fault);
                }
            });
            break;
        }
        // Other work on the loop, so that a reset can arrive while a call's
        // next step waits behind it.
        boost::asio::post(net.getIoService(), [&otherHandlersRun] {
            busyFor(std::chrono::microseconds(300));
            ++otherHandlersRun;
        });
    }

    ASSERT_TRUE(eventually([&] { return inFlight == 0; }, 60s)) << inFlight << " calls never completed";
    int wrong = 0;
    for (int call = 0; call < run.calls; ++call) {
        const auto index = static_cast<std::size_t>(call);
        if (completions[index] != 1 || succeeded[index]) {
            ADD_FAILURE() << "call " << call << " completed " << completions[index] << " times, "
                          << (succeeded[index] ? "with a response" : "with an error");
            if (++wrong == 10) {
                break;
            }
        }
    }
    std::promise<void> loopAlive;
    boost::asio::post(net.getIoService(), [&loopAlive] {
        loopAlive.set_value();
    });
    EXPECT_EQ(loopAlive.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(eventually([&] { return otherHandlersRun == run.calls; }));
}

INSTANTIATE_TEST_SUITE_P(Table,
                         ClientPeerResets,
                         testing::Values(ResetCase{"TlsAsyncNumericHost", true, Path::async, false, 3000},
                                         ResetCase{"TlsAsyncEndpointList", true, Path::async, true, 3000},
                                         ResetCase{"PlainAsync", false, Path::async, false, 3000},
                                         ResetCase{"TlsBlocking", true, Path::blocking, false, 300},
                                         ResetCase{"TlsBlockingOnLoop", true, Path::blockingOnLoop, true, 300},
                                         ResetCase{"PlainBlockingOnLoop", false, Path::blockingOnLoop, false, 300}),
                         [](const testing::TestParamInfo<ResetCase>& info) {
                             return std::string(info.param.name);
                         });

// The same shape without a race: a server name OpenSSL will not put in its
// hello (longer than 255 bytes) fails the handshake step before it starts.
TEST(ClientRefusedServerName, FailsTheCallOnceOnEveryPath)
{
    RawListener listener; // the kernel completes the connect; nobody answers
    const auto& made = TestCertificates::get();
    const auto context =
        tls::ClientContext::create(tls::ClientOptions{made.authorityPem, made.client, std::string(300, 'a')});
    networking::Networking net;
    Client client(net, context);
    const auto request = Message::followerRequest(7);
    const auto budget = boost::posix_time::seconds(5);

    for (const Path path : {Path::async, Path::blocking, Path::blockingOnLoop}) {
        SCOPED_TRACE(static_cast<int>(path));
        std::atomic<int> completions{0};
        std::promise<error_code> outcome;
        auto complete = [&](const error_code& error) {
            if (++completions == 1) {
                outcome.set_value(error);
            }
        };
        auto blockingCall = [&] {
            try {
                client.call("127.0.0.1", listener.port(), request, budget);
                complete({});
            } catch (const boost::system::system_error& error) {
                complete(error.code());
            }
        };
        switch (path) {
        case Path::async:
            client.asyncCall("127.0.0.1",
                             listener.port(),
                             request,
                             budget,
                             [&](const error_code& error, const Message&) {
                                 complete(error);
                             });
            break;
        case Path::blocking:
            blockingCall();
            break;
        case Path::blockingOnLoop:
            boost::asio::post(net.getIoService(), blockingCall);
            break;
        }
        auto seen = outcome.get_future();
        ASSERT_EQ(seen.wait_for(10s), std::future_status::ready) << "the call never completed";
        EXPECT_TRUE(seen.get());
        // A second completion would come from the loop: let it run past it.
        std::promise<void> loopAlive;
        boost::asio::post(net.getIoService(), [&loopAlive] {
            loopAlive.set_value();
        });
        ASSERT_EQ(loopAlive.get_future().wait_for(10s), std::future_status::ready);
        EXPECT_EQ(completions.load(), 1);
    }
}

} // namespace
