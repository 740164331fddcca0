// The rules an asynchronous call keeps as an Asio operation: where and when
// its handler runs, whose memory it uses, which cancellations it honours,
// what user code may throw on the loop thread, how long the request's bytes
// must live, and how budgets hold up under a long queue of calls.

#include <networking/ServiceClient.hpp>

#include "PlatoonCreateNetworkMessage.hpp"
#include "PlatoonCreateNetworkService.hpp"
#include "AnsweringServer.hpp"
#include "TestSupport.hpp"

#include <networking/Networking.hpp>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/version.hpp>

#if BOOST_VERSION >= 107700
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#endif

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

using Message = protocol::PlatoonCreateNetworkMessage;
using Service = protocol::PlatoonCreateNetworkService;
using Client = networking::service::Client<Service>;
using boost::posix_time::milliseconds;
using boost::posix_time::seconds;
using boost::system::error_code;

/// Holds the loop thread in a handler until released, so that what the test
/// does meanwhile happens before the loop's next step.
class LoopBlocker
{
public:
    // Returns only once the posted handler is running, so whatever the test queues next has to
    // wait behind it. The handler may refer to the local promise because the constructor outlasts
    // its use, while its copy of the shared future keeps the release state alive even after the
    // blocker is gone.
    explicit LoopBlocker(networking::Networking& net)
    {
        std::promise<void> entered;
        boost::asio::post(net.getIoService(), [&entered, released = release.get_future().share()] {
            entered.set_value();
            released.wait();
        });
        entered.get_future().wait();
    }
    // Leaving the scope releases the loop, so in the tests the closing brace marks the moment from
    // which queued calls can proceed.
    ~LoopBlocker() { unblock(); }
    void unblock()
    {
        // A second set_value on the same promise throws std::future_error, which would end the
        // program if it came out of the destructor. The flag makes an explicit unblock() followed
        // by destruction harmless.
        if (!done) {
            done = true;
            release.set_value();
        }
    }

private:
    std::promise<void> release;
    bool done = false;
};

/// Runs `function` on the loop thread and waits for it.
template <typename Function> void onLoopThread(networking::Networking& net, Function function)
{
    std::promise<void> ran;
    // Capturing by reference works because the caller waits until the handler has finished with
    // its locals. Calling this from the loop thread would deadlock, as the wait would block the
    // thread that has to run the handler, and `function` must not throw, or `ran` is never set.
    // With an empty function it serves as a fence: handlers queued earlier have run by the time it
    // returns.
    boost::asio::post(net.getIoService(), [&] {
        function();
        ran.set_value();
    });
    ran.get_future().wait();
}

/// Where a call goes, its budget, and the code its handler must see.
struct CallCase
{
    const char* name;
    uint16_t port;
    boost::posix_time::time_duration budget;
    // A default-constructed error_code stands for success.
    error_code expected;
};

// --- The handler's executor ------------------------------------------------

/// A handler bound to an io_context whose only work is the call itself:
/// that context's run() must return only after the handler ran there.
TEST(AsyncCallRulesTest, AHandlerOnAnotherLoopRunsBeforeThatLoopRunsOutOfWork)
{
    AnsweringServer server;
    const RefusingPort closed;
    networking::Networking net;
    Client client(net);

    // The cases end a call in three ways: by an answer, by a failed connect, and by a budget of
    // zero. The handler's context has to be kept in work on each of those paths.
    const std::vector<CallCase> cases{
        {"answered", server.port(), seconds(10), error_code()},
        {"refused", closed.port(), seconds(10), boost::asio::error::connection_refused},
        {"no budget", server.port(), seconds(0), boost::asio::error::operation_aborted},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Returning too early would be a race between the two loops, so one clean pass proves
        // little; each case is repeated with a fresh context.
        for (int round = 0; round < 20; ++round) {
            boost::asio::io_context other;
            int ran = 0;
            error_code seen;
            std::thread::id ranOn;
            // Nothing else is ever posted to `other`, so the call itself has to count as
            // outstanding work on the handler's executor from the moment asyncCall returns.
            // Without that, run() would find an idle context and return at once with `ran` still
            // 0.
            client.asyncCall("127.0.0.1",
                             testCase.port,
                             Message::followerRequest(3),
                             testCase.budget,
                             boost::asio::bind_executor(other, [&](const error_code& error, const Message&) {
                                 ++ran;
                                 seen = error;
                                 ranOn = std::this_thread::get_id();
                             }));
            other.run(); // returns when the context is out of work
            // The loop thread may still be inside its post to `other`, after
            // the handler ran: it must be out before `other` goes.
            onLoopThread(net, [] {});
            ASSERT_EQ(ran, 1) << "run() returned before the handler ran there (round " << round << ")";
            EXPECT_EQ(seen, testCase.expected) << seen.message();
            // Only this thread runs `other`, so a handler that ran on the networking loop instead
            // would show a different id.
            EXPECT_EQ(ranOn, std::this_thread::get_id());
        }
    }
}

// --- The handler's allocator -------------------------------------------------

/// Bytes a handler's allocator has handed out and not yet got back.
struct AllocationCount
{
    // Atomic because the loop thread reads and changes the counters through the handler and its
    // allocator while the test thread reads them too.
    std::atomic<long> outstanding{0};
    std::atomic<long> allocations{0};
};

// Asio rebinds a handler's allocator to its own internal types, so the counter is reached through
// a pointer that the converting constructor passes on, and all rebound copies add to one total.
// The void version named by the handler is valid because member functions of a template are
// instantiated only when used, so sizeof(void) is never evaluated.
template <typename T> struct CountingAllocator
{
    using value_type = T;
    AllocationCount* count;

    explicit CountingAllocator(AllocationCount* count) : count(count) {}
    template <typename U> CountingAllocator(const CountingAllocator<U>& other) : count(other.count) {}

    T* allocate(std::size_t n)
    {
        // Counts bytes, not blocks: room for 3 objects of 8 bytes adds 24, and deallocate, which
        // gets the same n, takes 24 off again. The balance is zero only when everything has been
        // returned.
        count->outstanding += static_cast<long>(n * sizeof(T));
        ++count->allocations;
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* pointer, std::size_t n)
    {
        count->outstanding -= static_cast<long>(n * sizeof(T));
        std::allocator<T>().deallocate(pointer, n);
    }
    template <typename U> bool operator==(const CountingAllocator<U>& other) const
    {
        // Equal allocators must be able to free each other's memory. The memory itself comes from
        // std::allocator, so sharing a counter is what keeps the bookkeeping right.
        return count == other.count;
    }
    template <typename U> bool operator!=(const CountingAllocator<U>& other) const
    {
        return count != other.count;
    }
};

/// A handler with an associated allocator that notes what was still
/// allocated from it when it ran.
struct CountingHandler
{
    using allocator_type = CountingAllocator<void>;
    // Asio finds the allocator through this function together with the nested allocator_type;
    // without the pair it would fall back to its default and the counters would stay at zero.
    allocator_type get_allocator() const noexcept { return allocator_type(count); }

    // Both pointers refer to locals of the test, which must outlive the handler and the memory
    // taken from its allocator.
    AllocationCount* count;
    std::promise<std::pair<error_code, long>>* seen;

    void operator()(const error_code& error, const Message&) const
    {
        // The balance is read inside the handler, since reading it afterwards could not tell
        // memory freed before the call from memory freed just after it. Asio promises the former
        // so that a handler can start a new operation in the same memory.
        seen->set_value({error, count->outstanding.load()});
    }
};

TEST(AsyncCallRulesTest, TheHandlersMemoryIsFreedBeforeTheHandlerRuns)
{
    AnsweringServer server;
    const RefusingPort closed;
    // Never accepted from or answered in this test, so the call made to it can end only through
    // its 200 ms deadline.
    RawListener silent;
    networking::Networking net;
    Client client(net);

    const std::vector<CallCase> cases{
        {"answered", server.port(), seconds(10), error_code()},
        {"refused", closed.port(), seconds(10), boost::asio::error::connection_refused},
        {"deadline on a silent peer",
         silent.port(),
         milliseconds(200),
         boost::asio::error::operation_aborted},
        {"no budget", server.port(), seconds(0), boost::asio::error::operation_aborted},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        AllocationCount count;
        std::promise<std::pair<error_code, long>> seen;
        client.asyncCall("127.0.0.1",
                         testCase.port,
                         Message::followerRequest(4),
                         testCase.budget,
                         CountingHandler{&count, &seen});
        auto result = seen.get_future();
        ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
        const auto [error, outstanding] = result.get();
        EXPECT_EQ(error, testCase.expected) << error.message();
        // Keeps the next check from passing for nothing: a call that ignored the allocator would
        // also show zero bytes outstanding.
        EXPECT_GT(count.allocations.load(), 0) << "the call never used the handler's allocator";
        EXPECT_EQ(outstanding, 0) << "bytes from the handler's allocator were still in use in the handler";
        // The wait also keeps `count` and `seen` alive until the loop thread is done with them, as
        // both are destroyed at the end of this iteration.
        onLoopThread(net, [] {}); // the handler has returned
        EXPECT_EQ(count.outstanding.load(), 0);
    }
}

// --- Cancellation -------------------------------------------------------------

#if BOOST_VERSION >= 107700
enum class CancelledWhile
{
    queued,
    connecting,
    awaitingTheResponse
};

// One stage and one cancellation type, with whether the call must end because of the signal.
struct CancelCase
{
    const char* name;
    CancelledWhile stage;
    boost::asio::cancellation_type type;
    bool honoured;
};

class AsyncCallCancellationTest : public ::testing::TestWithParam<CancelCase>
{};

// Asio's types promise different things: total means no side effects are visible, partial allows
// some, and terminal leaves the object fit only for closing. Before the request is sent a call can
// still keep all three promises. Once it is sent, total can no longer be promised, so that signal
// has to be ignored and the call must go on to its answer.
TEST_P(AsyncCallCancellationTest, HonouredAsAsioDoesForAnOperationWithSideEffects)
{
    const auto& testCase = GetParam();
    RawListener silent;
    // The connecting cases depend on a connection to this port staying pending while the signal is
    // sent.
    FullListener full;
    networking::Networking net;
    Client client(net);
    boost::asio::cancellation_signal signal;
    std::promise<std::pair<error_code, Message>> outcome;
    auto handler =
        boost::asio::bind_cancellation_slot(signal.slot(), [&](const error_code& error, Message response) {
            outcome.set_value({error, response});
        });
    // A cancellation signal and its slot are not thread-safe, so the signal is emitted on the loop
    // thread, where it cannot run at the same time as the call's own steps.
    auto emitOnLoop = [&] {
        onLoopThread(net, [&] {
            signal.emit(testCase.type);
        });
    };

    // Declared outside the switch so that the accepted connection stays open for the checks below.
    // Closing it earlier would end the call by a disconnect and hide the effect of the signal. It
    // stays invalid in the other two stages.
    Fd connection;
    switch (testCase.stage) {
    case CancelledWhile::queued:
        // Cancelled on the loop thread before the loop reaches the call.
        onLoopThread(net, [&] {
            // Starting the call and emitting the signal within one handler leaves the loop no turn
            // in between, so the signal arrives before any step the call has queued there.
            client.asyncCall("127.0.0.1", silent.port(), Message::followerRequest(5), seconds(60), handler);
            signal.emit(testCase.type);
        });
        break;
    case CancelledWhile::connecting:
        client.asyncCall("127.0.0.1", full.port(), Message::followerRequest(5), seconds(60), handler);
        // Gives the loop time to start connecting. If it were slower, the call would be cancelled
        // in the queue instead, where the same result is expected for each type.
        std::this_thread::sleep_for(100ms);
        emitOnLoop();
        break;
    case CancelledWhile::awaitingTheResponse:
        client.asyncCall("127.0.0.1", silent.port(), Message::followerRequest(5), seconds(60), handler);
        connection = silent.accept();
        ASSERT_TRUE(connection.valid());
        // Reading the whole request proves that the send has happened, which is the point where a
        // total cancellation stops being possible.
        ASSERT_EQ(receiveUpTo(connection.get(), Message::WIRE_SIZE).size(), Message::WIRE_SIZE);
        emitOnLoop();
        onLoopThread(net, [] {}); // whatever the signal started has run
        // The answer is sent only when the signal must be ignored, and only after the fence above.
        // A call that wrongly honoured the signal would thus have had its chance to abort before
        // the answer arrived.
        if (!testCase.honoured) {
            sendAll(connection.get(), Message::acceptResponse(5, platoonOf(5)).data());
        }
        break;
    }

    auto result = outcome.get_future();
    // The wait of 10 s is far shorter than the budget of 60 s. Both a cancellation and a deadline
    // give operation_aborted, so finishing within the wait shows that the signal ended the call.
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    const auto [error, response] = result.get();
    if (testCase.honoured) {
        EXPECT_EQ(error, boost::asio::error::operation_aborted) << error.message();
        // Only the last stage has an accepted connection. There an honoured cancellation must also
        // close the socket, not merely report an error.
        if (connection.valid()) {
            EXPECT_TRUE(peerClosed(connection.get(), 5000ms));
        }
    } else {
        EXPECT_FALSE(error) << error.message();
        EXPECT_EQ(response.getPlatoonId(), platoonOf(5));
    }
    if (testCase.stage == CancelledWhile::queued) {
        EXPECT_FALSE(silent.accept(200ms).valid()) << "a call cancelled in the queue connected";
    }
}

using boost::asio::cancellation_type;
// Three stages times three types. Only total after the send is expected to be ignored.
INSTANTIATE_TEST_SUITE_P(
    Stages,
    AsyncCallCancellationTest,
    ::testing::Values(
        CancelCase{"TerminalWhileQueued", CancelledWhile::queued, cancellation_type::terminal, true},
        CancelCase{"PartialWhileQueued", CancelledWhile::queued, cancellation_type::partial, true},
        CancelCase{"TotalWhileQueued", CancelledWhile::queued, cancellation_type::total, true},
        CancelCase{"TerminalWhileConnecting", CancelledWhile::connecting, cancellation_type::terminal, true},
        CancelCase{"PartialWhileConnecting", CancelledWhile::connecting, cancellation_type::partial, true},
        CancelCase{"TotalWhileConnecting", CancelledWhile::connecting, cancellation_type::total, true},
        CancelCase{
            "TerminalAfterTheSend", CancelledWhile::awaitingTheResponse, cancellation_type::terminal, true},
        CancelCase{
            "PartialAfterTheSend", CancelledWhile::awaitingTheResponse, cancellation_type::partial, true},
        CancelCase{"TotalAfterTheSendIsIgnored",
                   CancelledWhile::awaitingTheResponse,
                   cancellation_type::total,
                   false}),
    [](const ::testing::TestParamInfo<CancelCase>& info) {
        // GoogleTest accepts only letters, digits and underscores in these names, and they must be
        // unique within the suite.
        return std::string(info.param.name);
    });
#endif

// --- User code that throws on the loop thread ----------------------------------

/// A response type whose emptyBuffer() throws.
struct NoBufferMessage
{
    using Buffer = std::vector<unsigned char>;
    static Buffer emptyBuffer() { throw std::runtime_error("no buffer today"); }
    NoBufferMessage() = default;
    explicit NoBufferMessage(Buffer) {}
    Buffer data() const { return Buffer(Message::WIRE_SIZE, 0); }
};

/// A response type whose default constructor throws on any thread but the
/// one that made the call.
struct CallerOnlyDefaultMessage
{
    using Buffer = std::vector<unsigned char>;
    // Must be set before a call is made. A default-constructed id matches no running thread, so
    // leaving it unset would make the default constructor throw everywhere.
    static inline std::thread::id caller;
    static Buffer emptyBuffer() { return Buffer(Message::WIRE_SIZE, 0); }
    CallerOnlyDefaultMessage()
    {
        if (std::this_thread::get_id() != caller) {
            throw std::runtime_error("default-constructed off the caller's thread");
        }
    }
    explicit CallerOnlyDefaultMessage(Buffer) {}
    Buffer data() const { return Buffer(Message::WIRE_SIZE, 0); }
};

/// A response type that cannot be default-constructed at all.
struct NeverDefaultMessage
{
    using Buffer = std::vector<unsigned char>;
    static Buffer emptyBuffer() { return Buffer(Message::WIRE_SIZE, 0); }
    NeverDefaultMessage() { throw std::runtime_error("no default"); }
    explicit NeverDefaultMessage(Buffer) {}
    Buffer data() const { return Buffer(Message::WIRE_SIZE, 0); }
};

// Keeps the ordinary request, so AnsweringServer can serve the call, and swaps only the response
// type under test.
template <typename Response> struct ServiceAnswering
{
    using RequestMessage = Message;
    using ResponseMessage = Response;
};

/// The loop survives: a plain call on it still gets its answer.
void expectLoopServes(networking::Networking& net, uint16_t port)
{
    // Uses a new client with the plain service, so that only the loop is shared with the call that
    // failed before. If an exception had stopped the loop thread, the timed wait below would fail
    // the test instead of hanging it.
    Client client(net);
    std::promise<error_code> next;
    client.asyncCall("127.0.0.1",
                     port,
                     Message::followerRequest(8),
                     seconds(10),
                     [&](const error_code& error, const Message&) {
                         next.set_value(error);
                     });
    auto result = next.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(result.get());
}

// The server does answer here, so the failure comes from emptyBuffer() itself. The exception must
// reach the handler as protocol_error and not escape into the loop.
TEST(AsyncCallRulesTest, AnEmptyBufferThatThrowsCostsTheCallOnly)
{
    AnsweringServer server;
    networking::Networking net;
    networking::service::Client<ServiceAnswering<NoBufferMessage>> client(net);
    std::promise<error_code> outcome;
    client.asyncCall("127.0.0.1",
                     server.port(),
                     Message::followerRequest(6),
                     seconds(10),
                     [&](const error_code& error, const NoBufferMessage&) {
                         outcome.set_value(error);
                     });
    auto result = outcome.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), boost::system::errc::make_error_code(boost::system::errc::protocol_error));
    expectLoopServes(net, server.port());
}

// The refused connection forces the path on which the handler gets an error but still needs a
// response object. Constructing one on the loop thread would throw, so connection_refused arriving
// intact shows that the object was made on the caller's thread.
TEST(AsyncCallRulesTest, AFailedCallNeverDefaultConstructsItsResponseOnTheLoop)
{
    AnsweringServer server;
    const RefusingPort closed;
    networking::Networking net;
    // Set before the call starts, since the loop thread may compare against it as soon as the call
    // is queued.
    CallerOnlyDefaultMessage::caller = std::this_thread::get_id();
    networking::service::Client<ServiceAnswering<CallerOnlyDefaultMessage>> client(net);
    std::promise<error_code> outcome;
    client.asyncCall("127.0.0.1",
                     closed.port(),
                     Message::followerRequest(6),
                     seconds(10),
                     [&](const error_code& error, const CallerOnlyDefaultMessage&) {
                         outcome.set_value(error);
                     });
    auto result = outcome.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), boost::asio::error::connection_refused);
    expectLoopServes(net, server.port());
}

TEST(AsyncCallRulesTest, AResponseThatCannotBeDefaultConstructedFailsAsyncCallOnTheCallersThread)
{
    AnsweringServer server;
    const RefusingPort closed;
    networking::Networking net;
    networking::service::Client<ServiceAnswering<NeverDefaultMessage>> client(net);
    // Tracks the handler's lifetime: the lambda holds a copy, so the count stays above 1 while any
    // copy of the handler exists and returns to 1 when the last is destroyed.
    auto token = std::make_shared<int>(0);
    bool ran = false;
    EXPECT_THROW(client.asyncCall("127.0.0.1",
                                  closed.port(),
                                  Message::followerRequest(6),
                                  seconds(10),
                                  [&ran, token](const error_code&, const NeverDefaultMessage&) {
                                      ran = true;
                                  }),
                 std::runtime_error);
    // Lets handlers already queued run first, so that a call left behind on the loop can show
    // itself in `ran` or in the token's count.
    onLoopThread(net, [] {});
    EXPECT_FALSE(ran);
    EXPECT_EQ(token.use_count(), 1) << "the handler of a call that never started was kept";
    expectLoopServes(net, server.port());
}

// --- The request's bytes -----------------------------------------------------------

/// A request type whose data() is a view of its own bytes.
struct ViewMessage
{
    std::array<unsigned char, Message::WIRE_SIZE> bytes{};
    ViewMessage() = default;
    explicit ViewMessage(const Message& message)
    {
        const auto wire = message.data();
        std::copy(wire.begin(), wire.end(), bytes.begin());
    }
    // The buffer holds only a pointer and a size. It is valid only while this very object lives,
    // and copying it does not copy the bytes, so a call that outlasts its caller's request needs
    // its own copy of the message and a view taken from that copy.
    boost::asio::const_buffer data() const { return boost::asio::buffer(bytes); }
};

struct ViewRequestService
{
    using RequestMessage = ViewMessage;
    using ResponseMessage = Message;
};

// Vehicle 11 is requested, then the caller's object is overwritten with 99 and destroyed while the
// loop is held. A call still looking at the caller's bytes would send 99 or read freed memory; an
// answer for 11 shows that it kept its own.
TEST(AsyncCallRulesTest, ARequestWhoseDataIsAViewMayGoAsSoonAsAsyncCallReturns)
{
    AnsweringServer server;
    networking::Networking net;
    networking::service::Client<ViewRequestService> client(net);
    std::promise<std::pair<error_code, Message>> outcome;
    {
        LoopBlocker blocker(net); // the call writes only after the caller's request changed
        auto request = std::make_unique<ViewMessage>(Message::followerRequest(11));
        client.asyncCall("127.0.0.1",
                         server.port(),
                         *request,
                         seconds(10),
                         [&](const error_code& error, Message response) {
                             outcome.set_value({error, response});
                         });
        *request = ViewMessage(Message::followerRequest(99)); // the caller reuses its request
        // Freed after being overwritten, so that bytes left over in the released memory would not
        // pass for the original request. The loop is released only at the closing brace that
        // follows.
        request.reset();
    }
    auto result = outcome.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    const auto [error, response] = result.get();
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(response.getVehicleId(), 11u);
    EXPECT_EQ(response.getPlatoonId(), platoonOf(11));
}

// --- Budgets under a long queue of calls ---------------------------------------

/// Raises the soft descriptor limit towards `needed`; false when it cannot.
bool descriptorsFor(rlim_t needed)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return false;
    }
    if (limit.rlim_cur >= needed) {
        return true;
    }
    // A process cannot lift its soft limit above the hard one without extra rights. With 5500
    // needed, a hard limit of 4096 gives false, while a soft limit of 1024 under a hard limit of
    // 65536 is raised to 5500.
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) {
        return false;
    }
    // Only the soft value changes, but it applies to the whole process and stays in force for the
    // tests that run later.
    limit.rlim_cur = needed;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

TEST(AsyncCallRulesTest, ThousandsOfCallsAtOnceEachEndWithinTheirBudget)
{
    constexpr int CALLS = 5000;
    constexpr auto BUDGET = 50ms;
    // Generous for a loaded two-core machine under a sanitizer (the slowest
    // call took 258 ms there); a call that its budget does not bound waits
    // on the silent listener until the wait below gives up.
    constexpr auto SLACK = 1000ms;
    // Each call may hold a socket at the same moment, so 5000 are needed for the calls, with 500
    // more for everything else the process has open.
    if (!descriptorsFor(CALLS + 500)) {
        GTEST_SKIP() << "needs " << CALLS + 500 << " file descriptors (ulimit -n)";
    }
    RawListener silent(8192); // never accepts
    networking::Networking net;
    Client client(net);

    std::mutex mutex;
    std::vector<Clock::duration> took;
    int aborted = 0;
    std::promise<void> allDone;
    std::atomic<int> remaining{CALLS};
    took.reserve(CALLS);
    for (int i = 0; i < CALLS; ++i) {
        // Taken before asyncCall, so that time spent waiting in the loop's queue counts against
        // the limit as well.
        const auto start = Clock::now();
        client.asyncCall("127.0.0.1",
                         silent.port(),
                         Message::followerRequest(static_cast<protocol::VehicleId>(i)),
                         milliseconds(BUDGET.count()),
                         [&, start](const error_code& error, const Message&) {
                             {
                                 // The inner block releases the mutex before the counter is
                                 // touched, so the last handler does not hold it while waking the
                                 // test thread, which locks it next.
                                 std::lock_guard<std::mutex> lock(mutex);
                                 took.push_back(Clock::now() - start);
                                 aborted += error == boost::asio::error::operation_aborted ? 1 : 0;
                             }
                             // Decremented only after the result is stored. Exactly one handler
                             // sees zero, so the promise is set once, and by then all 5000 entries
                             // are in `took`.
                             if (--remaining == 0) {
                                 allDone.set_value();
                             }
                         });
    }
    ASSERT_EQ(allDone.get_future().wait_for(60s), std::future_status::ready);
    std::lock_guard<std::mutex> lock(mutex);
    // The listener never answers, so running out of budget is how each call is expected to end;
    // any other code means that connecting or waiting failed for another reason.
    EXPECT_EQ(aborted, CALLS);
    using std::chrono::duration_cast;
    const auto longest =
        duration_cast<std::chrono::milliseconds>(*std::max_element(took.begin(), took.end()));
    // The limit is 50 + 1000 = 1050 ms from the start of the call.
    EXPECT_LE(longest.count(), (BUDGET + SLACK).count())
        << "the slowest call took " << longest.count() << " ms";
}

// The budget has to run from asyncCall and not from the moment the loop picks the call up. Here 50
// ms pass during the 100 ms that the loop is held, so each call must be aborted without trying to
// connect.
TEST(AsyncCallRulesTest, ACallWhoseBudgetRanOutBeforeTheLoopGotToItOpensNoSocket)
{
    RawListener silent;
    networking::Networking net;
    Client client(net);
    std::atomic<int> aborted{0};
    std::promise<void> allDone;
    std::atomic<int> remaining{20};
    {
        LoopBlocker blocker(net);
        for (int i = 0; i < 20; ++i) {
            client.asyncCall("127.0.0.1",
                             silent.port(),
                             Message::followerRequest(1),
                             milliseconds(50),
                             [&](const error_code& error, const Message&) {
                                 // Counted before `remaining` goes down, so the total is complete
                                 // when the promise is set.
                                 aborted += error == boost::asio::error::operation_aborted ? 1 : 0;
                                 if (--remaining == 0) {
                                     allDone.set_value();
                                 }
                             });
        }
        std::this_thread::sleep_for(100ms); // every budget runs out meanwhile
    }
    ASSERT_EQ(allDone.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(aborted.load(), 20);
    EXPECT_FALSE(silent.accept(200ms).valid()) << "a call without budget left connected";
}

} // namespace
