/*
 * Keeps a fixed number of calls in flight, through the library's client or through plain Asio, and
 * records how long each timed call took. A Batch hands out call indexes and counts completions.
 * The first calls are started in a loop, after which each completion takes the next index and
 * starts another call until none are left. runAsyncCalls drains a warm-up batch before it starts
 * the timed one, and reads the results once the last call has completed.
 */
#include "AsyncCallers.hpp"

#include "PlatoonCreateNetworkService.hpp"
#include "Wire.hpp"

#include <networking/Networking.hpp>
#include <networking/ServiceClient.hpp>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
using Message = protocol::PlatoonCreateNetworkMessage;
using Client = networking::service::Client<protocol::PlatoonCreateNetworkService>;
using Tcp = boost::asio::ip::tcp;

/// One batch of calls: the next call to start, the outcomes, the end.
/// Starting and completing may happen on different threads.
class Batch
{
public:
    // The latencies get their full size up front, so recording one allocates nothing and each call
    // writes its own element without a lock. An untimed batch leaves the vector empty.
    Batch(std::uint64_t total, bool timed) : total(total), latenciesUs(timed ? total : 0, 0.0f) {}

    /// The index of the next call to make, or false when all are started.
    bool take(std::uint64_t& index)
    {
        // Each index is given out once, whichever thread asks. The counter may run past the total:
        // 10 calls with 4 in flight end at 13, after three takes that found nothing.
        index = next.fetch_add(1);
        return index < total;
    }

    /// Records a call; true when it was the last.
    bool complete(std::uint64_t index, bool ok, Clock::time_point started)
    {
        // Taken first, so the bookkeeping below doesn't count towards the latency.
        const auto now = Clock::now();
        if (!latenciesUs.empty()) {
            latenciesUs[index] = std::chrono::duration<float, std::micro>(now - started).count();
        }
        if (!ok) {
            failures.fetch_add(1);
        }
        // fetch_add returns the old value, so of 10 calls only the one that sees 9 goes on. The
        // others stored their latency and failure before counting themselves, so the results are
        // complete by then.
        if (completed.fetch_add(1) + 1 != total) {
            return false;
        }
        // Notifying under the lock means the waiter can't return before notify_all() has finished
        // with the condition variable.
        std::lock_guard<std::mutex> lock(mutex);
        finish = now;
        done = true;
        condition.notify_all();
        return true;
    }

    // The flag covers a last call that completes before the wait begins. It is set by a
    // completion, so the batch needs at least one call.
    void wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        condition.wait(lock, [this] {
            return done;
        });
    }

    const std::uint64_t total;
    std::vector<float> latenciesUs;
    std::atomic<std::uint64_t> failures{0};
    Clock::time_point finish;

private:
    std::atomic<std::uint64_t> next{0};
    std::atomic<std::uint64_t> completed{0};
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;
};

std::uint32_t vehicleOf(std::uint64_t index, bool timed)
{
    // Keeps warm-up and timed ids apart: index 5 becomes 0x02000005 or 0x01000005. Only 24 bits of
    // the index are used, so ids repeat after 16,777,216 calls.
    return static_cast<std::uint32_t>((timed ? 0x01000000u : 0x02000000u) | (index & 0xFFFFFFu));
}

// --- The library: each completion starts the next call from the loop thread.

class LibraryCaller
{
public:
    explicit LibraryCaller(const AsyncRunPlan& plan) : plan(plan), net(plan.policy), client(net, optionsOf(plan)) {}

    void runBatch(Batch& batch, bool timed)
    {
        const auto first = std::min<std::uint64_t>(static_cast<std::uint64_t>(plan.inFlight), batch.total);
        for (std::uint64_t i = 0; i < first; ++i) {
            // Completions may already be taking indexes on the loop thread; if they took the last
            // one, this start does nothing.
            startNext(batch, timed);
        }
        batch.wait();
    }

private:
    static Client::Options optionsOf(const AsyncRunPlan& plan)
    {
        Client::Options options;
        options.tls = plan.tls;
        options.keepConnections = plan.keepConnections;
        options.maxIdlePerEndpoint = std::size_t(std::max(1, plan.inFlight));
        return options;
    }

    void startNext(Batch& batch, bool timed)
    {
        std::uint64_t index = 0;
        if (!batch.take(index)) {
            return;
        }
        const auto vehicle = vehicleOf(index, timed);
        const auto started = Clock::now();
        client.asyncCall("127.0.0.1",
                         plan.port,
                         Message::followerRequest(vehicle),
                         boost::posix_time::milliseconds(plan.budget.count()),
                         [this, &batch, timed, index, vehicle, started](
                             const boost::system::error_code& error, const Message& response) {
                             // The vehicle id is checked as well, so a response meant for another
                             // call counts as a failure.
                             const bool ok =
                                 !error && response.getVehicleId() == vehicle &&
                                 response.getMessageType() == protocol::messageTypes::ACCEPT_RESPONSE &&
                                 response.getPlatoonId() == plan.expectedPlatoon;
                             if (!batch.complete(index, ok, started)) {
                                 startNext(batch, timed);
                             }
                         });
    }

    const AsyncRunPlan plan;
    // Declared before the client, which is built on it and destroyed first.
    networking::Networking net;
    Client client;
};

// --- The anchor: plain Asio, no library, run by the calling thread.

class PlainCall : public std::enable_shared_from_this<PlainCall>
{
public:
    PlainCall(boost::asio::io_context& loop,
              const AsyncRunPlan& plan,
              Batch& batch,
              bool timed,
              std::uint64_t index)
        : loop(loop), plan(plan), batch(batch), timed(timed), index(index), socket(loop), deadline(loop),
          request(rawRequest(vehicleOf(index, timed))), expected(rawResponse(request, plan.expectedPlatoon))
    {}

    // start() needs an object owned by a shared_ptr. The pending handlers then keep the call
    // alive, and it is freed with the last of them.
    static void startNext(boost::asio::io_context& loop, const AsyncRunPlan& plan, Batch& batch, bool timed)
    {
        std::uint64_t index = 0;
        if (batch.take(index)) {
            std::make_shared<PlainCall>(loop, plan, batch, timed, index)->start();
        }
    }

private:
    void start()
    {
        auto self = shared_from_this();
        deadline.expires_after(plan.budget);
        // One deadline covers connect, write and read. Closing the socket makes the pending
        // operation complete with an error, which ends the call as failed. A cancelled timer
        // reports an error and closes nothing.
        deadline.async_wait([self](const boost::system::error_code& error) {
            if (!error) {
                boost::system::error_code ignored;
                self->socket.close(ignored);
            }
        });
        const Tcp::endpoint server(boost::asio::ip::address_v4::loopback(), plan.port);
        socket.async_connect(server, [self](const boost::system::error_code& error) {
            if (error) {
                return self->end(false);
            }
            boost::asio::async_write(self->socket,
                                     boost::asio::buffer(self->request),
                                     [self](const boost::system::error_code& error, std::size_t) {
                                         if (error) {
                                             return self->end(false);
                                         }
                                         self->receive();
                                     });
        });
    }

    void receive()
    {
        auto self = shared_from_this();
        // Completes only when the whole fixed-size response has arrived or the read fails, so the
        // comparison never sees a partial message.
        boost::asio::async_read(socket,
                                boost::asio::buffer(response),
                                [self](const boost::system::error_code& error, std::size_t) {
                                    self->end(!error && self->response == self->expected);
                                });
    }

    void end(bool ok)
    {
        // Without this, run() would go on until the timer expired, up to the full budget after the
        // last call.
        deadline.cancel();
        boost::system::error_code ignored;
        socket.close(ignored);
        if (!batch.complete(index, ok, started)) {
            startNext(loop, plan, batch, timed);
        }
    }

    boost::asio::io_context& loop;
    const AsyncRunPlan& plan;
    Batch& batch;
    const bool timed;
    const std::uint64_t index;
    // Initialized before the socket and the request, so the latency includes creating both.
    const Clock::time_point started = Clock::now();
    Tcp::socket socket;
    boost::asio::steady_timer deadline;
    const Wire request;
    const Wire expected;
    Wire response{};
};

void runPlainBatch(boost::asio::io_context& loop, const AsyncRunPlan& plan, Batch& batch, bool timed)
{
    const auto first = std::min<std::uint64_t>(static_cast<std::uint64_t>(plan.inFlight), batch.total);
    for (std::uint64_t i = 0; i < first; ++i) {
        PlainCall::startNext(loop, plan, batch, timed);
    }
    // A finished run() leaves the loop stopped. Without the restart, the timed batch after a
    // warm-up would return at once.
    loop.restart();
    loop.run(); // returns when the last call has ended
}

} // namespace

AsyncRun runAsyncCalls(const AsyncRunPlan& plan,
                       const std::function<void()>& beforeTimed,
                       const std::function<void()>& afterTimed)
{
    // Both batches are declared outside the branches below, so they outlive the caller or loop
    // whose handlers refer to them.
    Batch warmup(plan.warmupCalls, false);
    Batch timed(plan.calls, true);
    AsyncRun run;
    auto timedRun = [&](auto&& runBatch) {
        if (warmup.total > 0) {
            runBatch(warmup, false);
        }
        if (beforeTimed) {
            beforeTimed();
        }
        // Set after the hook, so its time isn't measured. The finish comes from the last
        // completion, which leaves out afterTimed() too.
        run.start = Clock::now();
        runBatch(timed, true);
        if (afterTimed) {
            afterTimed();
        }
    };
    if (plan.caller == AsyncCaller::library) {
        // One caller serves both batches, so connections kept during the warm-up can be reused by
        // the timed calls.
        LibraryCaller caller(plan);
        timedRun([&](Batch& batch, bool isTimed) {
            caller.runBatch(batch, isTimed);
        });
    } else {
        boost::asio::io_context loop(1);
        timedRun([&](Batch& batch, bool isTimed) {
            runPlainBatch(loop, plan, batch, isTimed);
        });
    }
    run.latenciesUs = std::move(timed.latenciesUs);
    // Warm-up failures count too, although the latencies cover only timed calls.
    run.failures = timed.failures.load() + warmup.failures.load();
    run.finish = timed.finish;
    return run;
}

} // namespace bench
