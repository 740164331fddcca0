// Messages of any length through a service: one table of what a sender
// sends and what the receiving side comes to, run with the library's Server
// receiving (in both modes) and with its Client receiving (on every path),
// in plaintext and over TLS, for networking::message::Bytes and for a small
// type of the tests' own (ShortMessage: a 2-byte head, a std::string buffer).
// The sending side is a scripted peer that sends the row's bytes as it is
// told, so that it can also send what the library never would (a lying
// head, a drip, a close in the middle). After every row the same server, or
// the same client, makes a good exchange.
//
// Last, the library on both sides: the messages the table answers go
// through every pairing of server mode and client path, and a 1 MiB
// exchange holds one buffer of each message and no copy.
#include "AllocationWatch.hpp"
#include "ShortMessage.hpp"
#include "TlsServiceSupport.hpp"
#include "TlsTestPeers.hpp"

#include <networking/Bytes.hpp>
#include <networking/Networking.hpp>
#include <networking/ServiceClient.hpp>
#include <networking/ServiceServer.hpp>
#include <networking/Tls.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace tls = networking::tls;
namespace pt = boost::posix_time;
using networking::message::Bytes;
using testsupport::ClientPath;
using testsupport::Clock;
using testsupport::Fd;
using testsupport::ServerMode;
using testsupport::ShortMessage;
using Wire = std::vector<unsigned char>;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// The two message types, as the table sees them.

template <typename Message> struct Profile;

// Bytes under the default limit of both options, which the tests leave alone.
template <> struct Profile<Bytes>
{
    static constexpr std::size_t HEAD = 4;
    static constexpr std::size_t LIMIT = networking::message::DEFAULT_MAX_MESSAGE_SIZE;
    static constexpr bool LIMIT_IS_DEFAULT = true;
    static constexpr std::size_t LARGEST_ANNOUNCED = HEAD + 0xFFFFFFFFu;

    static Wire headAnnouncing(std::size_t rest)
    {
        return {static_cast<unsigned char>(rest >> 24), static_cast<unsigned char>(rest >> 16),
                static_cast<unsigned char>(rest >> 8), static_cast<unsigned char>(rest)};
    }
    static Wire largestHead() { return {0xFF, 0xFF, 0xFF, 0xFF}; }
    static std::optional<Wire> headRemainingSizeRefuses() { return std::nullopt; } // every head is a length
};

// ShortMessage under a limit of its own, below what its head can announce.
template <> struct Profile<ShortMessage>
{
    static constexpr std::size_t HEAD = ShortMessage::HEAD_SIZE;
    static constexpr std::size_t LIMIT = 20000;
    static constexpr bool LIMIT_IS_DEFAULT = false;
    static constexpr std::size_t LARGEST_ANNOUNCED = HEAD + ShortMessage::MAX_PAYLOAD_SIZE;

    static Wire headAnnouncing(std::size_t rest)
    {
        const auto head = ShortMessage::headOf(rest);
        return Wire(head.begin(), head.end());
    }
    static Wire largestHead() { return headAnnouncing(ShortMessage::MAX_PAYLOAD_SIZE); }
    static std::optional<Wire> headRemainingSizeRefuses() { return headAnnouncing(0x8001); }
};

template <typename Message> Wire wireOf(const std::string& payload)
{
    const auto message = Message::of(payload);
    return Wire(message.data().begin(), message.data().end());
}

std::string patternOf(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(i * 7 + 3);
    }
    return bytes;
}

Wire concat(Wire first, const Wire& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

template <typename Message> struct EchoService
{
    using RequestMessage = Message;
    using ResponseMessage = Message;
};

template <typename Message> using ServerOf = networking::service::Server<EchoService<Message>>;
template <typename Message> using ClientOf = networking::service::Client<EchoService<Message>>;

std::shared_ptr<const tls::ServerContext> serverContext(bool overTls)
{
    return overTls ? tls::ServerContext::create(testsupport::serverUsing(testsupport::certificates().server))
                   : nullptr;
}

std::shared_ptr<const tls::ClientContext> clientContext(bool overTls)
{
    return overTls ? testsupport::goodClientContext() : nullptr;
}

// ---------------------------------------------------------------------------
// The scripted peer.

/// One connection of the scripted peer, in plaintext or over TLS (the
/// library's caller-thread TLS engine on a raw descriptor), used on one
/// thread. Every wait is bounded by 10 s.
class PeerConnection
{
public:
    /// Connected to 127.0.0.1:`port`, its handshake made over TLS.
    PeerConnection(uint16_t port, const std::shared_ptr<const tls::ClientContext>& context)
        : fd(testsupport::rawConnect(port))
    {
        if (context) {
            testsupport::makeNonBlocking(fd.get());
            engine.emplace(networking::detail::CallerThreadTls::client(*context, fd.get(), "127.0.0.1", waiter()));
            handshake();
        }
    }

    /// Accepted as `accepted`, its handshake made over TLS.
    PeerConnection(Fd accepted, const std::shared_ptr<const tls::ServerContext>& context) : fd(std::move(accepted))
    {
        if (context) {
            testsupport::makeNonBlocking(fd.get());
            engine.emplace(networking::detail::CallerThreadTls::server(*context, fd.get(), waiter()));
            handshake();
        }
    }

    bool handshaken() const { return !handshakeFailed; }

    /// False once the other side is gone.
    bool send(const Wire& bytes)
    {
        if (engine) {
            return attempt([&] {
                engine->writeAll(bytes.data(), bytes.size());
            });
        }
        for (std::size_t sent = 0; sent < bytes.size();) {
            const auto n = ::send(fd.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    /// Exactly `count` bytes; none when the other side closes or fails first.
    std::optional<Wire> receive(std::size_t count)
    {
        Wire bytes(count);
        if (engine) {
            if (!attempt([&] {
                    engine->readAll(bytes.data(), bytes.size());
                })) {
                return std::nullopt;
            }
            return bytes;
        }
        for (std::size_t got = 0; got < count;) {
            pollfd entry{fd.get(), POLLIN, 0};
            if (::poll(&entry, 1, 10000) != 1) {
                return std::nullopt;
            }
            const auto n = ::recv(fd.get(), bytes.data() + got, count - got, 0);
            if (n <= 0) {
                return std::nullopt;
            }
            got += static_cast<std::size_t>(n);
        }
        return bytes;
    }

    /// Waits until the other side closes without sending another byte.
    bool closedWithoutAWord() { return !receive(1); }

    /// True once the other side has closed or reset, without waiting. Bytes
    /// that wait to be read do not count: over TLS the server sends its
    /// session tickets after the handshake.
    bool otherSideGone() const
    {
        pollfd entry{fd.get(), POLLRDHUP, 0};
        return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }

    /// An orderly close: over TLS close_notify first; then the end of the
    /// sending side, and what the other side still sends (over TLS its
    /// session tickets) is read until it closes too, so that no reset
    /// overtakes the close.
    void closeInOrder()
    {
        if (engine) {
            attempt([&] {
                engine->sendCloseNotify();
            });
        }
        engine.reset();
        ::shutdown(fd.get(), SHUT_WR);
        unsigned char ignored[4096];
        pollfd entry{fd.get(), POLLIN, 0};
        while (::poll(&entry, 1, 10000) == 1 && ::recv(fd.get(), ignored, sizeof ignored, 0) > 0) {
        }
        fd.reset();
    }

private:
    networking::detail::CallerThreadTls::WaitReady waiter()
    {
        return [](int descriptor, short events) {
            pollfd entry{descriptor, events, 0};
            if (::poll(&entry, 1, 10000) != 1) {
                throw boost::system::system_error(boost::asio::error::timed_out, "scripted peer");
            }
        };
    }

    void handshake()
    {
        handshakeFailed = !attempt([&] {
            engine->handshake();
        });
    }

    template <typename Step> bool attempt(Step step)
    {
        try {
            step();
            return true;
        } catch (const boost::system::system_error&) {
            return false;
        }
    }

    Fd fd;
    std::optional<networking::detail::CallerThreadTls> engine;
    bool handshakeFailed = false;
};

/// What the scripted peer sends: pieces, each after a pause, then an orderly
/// close or a wait for the other side to close.
struct Piece
{
    std::chrono::milliseconds pauseBefore;
    Wire bytes;
};

struct Script
{
    std::vector<Piece> pieces = {};
    bool closeAfter = false;
};

/// Sends the script's pieces until the other side is gone.
void play(PeerConnection& connection, const Script& script)
{
    for (const auto& piece : script.pieces) {
        std::this_thread::sleep_for(piece.pauseBefore);
        if (connection.otherSideGone() || !connection.send(piece.bytes)) {
            break;
        }
    }
    if (script.closeAfter) {
        connection.closeInOrder();
    }
}

/// The scripted peer as the server of one connection, on a thread of its
/// own: it reads a request of `requestSize` bytes, then plays its script.
class ScriptedServer
{
public:
    ScriptedServer(std::shared_ptr<const tls::ServerContext> context, std::size_t requestSize, Script script)
        : thread([this, context, requestSize, script] {
              auto accepted = listener.accept(10s);
              if (!accepted.valid()) {
                  return;
              }
              PeerConnection connection(std::move(accepted), context);
              if (!connection.handshaken() || !connection.receive(requestSize)) {
                  return;
              }
              play(connection, script);
              if (!script.closeAfter) {
                  connection.closedWithoutAWord();
              }
          })
    {}
    ~ScriptedServer() { thread.join(); }

    uint16_t port() const { return listener.port(); }

private:
    testsupport::RawListener listener;
    std::thread thread;
};

// ---------------------------------------------------------------------------
// The table.

enum class Expect
{
    answered,      // the message arrives whole and is answered (by the server) or returned (to the client)
    tooLarge,      // refused with message_size once its head is in, with nothing allocated for the rest
    endOfFile,     // the sender closed in the middle: eof, and no message is built
    timedOut,      // the timeout of the whole message ends it
    refusedByType, // remainingSize() threw: refused as a constructor that throws is
};

constexpr std::chrono::milliseconds AMPLE_TIME = 10s;
constexpr std::chrono::milliseconds DRIP_TIMEOUT = 1500ms;

struct Row
{
    std::string name;
    Script script;
    Expect expect = Expect::answered;
    std::string payload = {};   // answered: the message's payload
    std::size_t announced = 0;  // tooLarge: what the head announces, head included
    std::chrono::milliseconds timeout = AMPLE_TIME; // the request timeout or the call's budget
};

template <typename Message> Row answeredRow(const std::string& name, std::size_t size)
{
    auto payload = patternOf(size);
    return Row{name, Script{{{0ms, wireOf<Message>(payload)}}}, Expect::answered, payload};
}

template <typename Message> std::vector<Row> table()
{
    using P = Profile<Message>;
    std::vector<Row> rows;
    rows.push_back(answeredRow<Message>("an empty payload", 0));
    rows.push_back(answeredRow<Message>("a payload of 1 byte", 1));
    if (64 * 1024 <= P::LIMIT - P::HEAD) { // ShortMessage's limit is below it
        rows.push_back(answeredRow<Message>("a payload of 64 KiB", 64 * 1024));
    }
    rows.push_back(answeredRow<Message>("a message of exactly the limit", P::LIMIT - P::HEAD));

    const auto overSize = P::LIMIT - P::HEAD + 1;
    rows.push_back(Row{"a message one byte over the limit",
                       Script{{{0ms, concat(P::headAnnouncing(overSize), Wire(overSize, 'o'))}}},
                       Expect::tooLarge,
                       "",
                       P::LIMIT + 1});
    rows.push_back(Row{"a head announcing the most it can, and nothing after it",
                       Script{{{0ms, P::largestHead()}}},
                       Expect::tooLarge,
                       "",
                       P::LARGEST_ANNOUNCED});

    rows.push_back(Row{"a close in the middle of the rest",
                       Script{{{0ms, concat(P::headAnnouncing(100), Wire(50, 'h'))}}, true},
                       Expect::endOfFile});

    // The head comes late, then the rest a byte at a time: the timeout of the
    // whole message ends it, not one that starts again for the rest (it would
    // end 1.2 s later) or with each byte (not before the drip ends, 5 s on).
    Script drip{{{DRIP_TIMEOUT * 8 / 10, P::headAnnouncing(200)}}};
    for (int i = 0; i < 200; ++i) {
        drip.pieces.push_back({25ms, Wire{'d'}});
    }
    rows.push_back(Row{"a rest dripped past the timeout", drip, Expect::timedOut, "", 0, DRIP_TIMEOUT});

    if (const auto refused = P::headRemainingSizeRefuses()) {
        rows.push_back(Row{"a head that remainingSize() refuses",
                           Script{{{0ms, concat(*refused, Wire{'z'})}}},
                           Expect::refusedByType});
    }
    return rows;
}

std::string tooLargeText(std::size_t announced, std::size_t limit)
{
    return "message of " + std::to_string(announced) + " bytes exceeds the limit of " + std::to_string(limit);
}

std::string timeOutText(std::chrono::milliseconds timeout)
{
    return "receive timed out after " + std::to_string(timeout.count()) + " ms";
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// ---------------------------------------------------------------------------
// Both sides of the library.

/// A server of EchoService<Message> on a loop of its own, recording what it
/// reports and the sizes of the payloads its callback was given.
template <typename Message> class RecordingServer
{
public:
    struct Report
    {
        boost::system::error_code code;
        std::string what;
        Clock::time_point at;
    };

    RecordingServer(const ServerMode& mode, bool overTls, std::chrono::milliseconds requestTimeout)
    {
        auto options = mode.template options<ServerOf<Message>>();
        options.requestTimeout = requestTimeout;
        options.responseTimeout = AMPLE_TIME;
        options.tls = serverContext(overTls);
        if (!Profile<Message>::LIMIT_IS_DEFAULT) {
            options.maxRequestSize = Profile<Message>::LIMIT;
        }
        server = ServerOf<Message>::create(net, options);
        server->advertiseService(
            "127.0.0.1",
            0,
            [this](const boost::asio::ip::tcp::endpoint&, const Message& request) {
                std::lock_guard<std::mutex> lock(mutex);
                requests.push_back(request.payload().size());
                return request;
            },
            [this](const boost::system::system_error& error) {
                std::lock_guard<std::mutex> lock(mutex);
                reported.push_back({error.code(), error.what(), Clock::now()});
            });
    }
    ~RecordingServer() { server->stop(); }

    uint16_t port() const { return server->localEndpoint().port(); }

    /// Once it has taken `connections`, none is in progress and every
    /// failure has been reported (a failure is counted before its report).
    typename ServerOf<Message>::Statistics settled(std::uint64_t connections) const
    {
        testsupport::eventually([&] {
            const auto statistics = server->statistics();
            return statistics.accepted >= connections && statistics.inProgress == 0 &&
                   reports().size() >= statistics.failed;
        });
        return server->statistics();
    }
    std::vector<Report> reports() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return reported;
    }
    std::vector<std::size_t> payloadSizes() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return requests;
    }

private:
    mutable std::mutex mutex;
    std::vector<Report> reported;
    std::vector<std::size_t> requests;
    networking::Networking net;
    typename ServerOf<Message>::Ptr server;
};

/// What one call came to.
template <typename Message> struct Called
{
    std::optional<Message> response;
    boost::system::error_code code; // of a system_error, or of asyncCall
    std::string what;               // of any exception
    bool systemError = false;
    double seconds = 0;
};

template <typename Message> std::ostream& operator<<(std::ostream& out, const Called<Message>& called)
{
    return out << (called.response ? "answered" : "failed") << " code " << called.code.message() << " what '"
               << called.what << "' after " << called.seconds << " s";
}

/// A client of EchoService<Message> on a loop of its own, calling by one path.
template <typename Message> class PathClient
{
public:
    PathClient(ClientPath path, bool overTls) : path(path), client(net, optionsFor(overTls)) {}

    Called<Message> call(uint16_t port, const Message& request, std::chrono::milliseconds budget)
    {
        const auto started = Clock::now();
        Called<Message> called;
        switch (path) {
        case ClientPath::blocking:
            called = capture(port, request, budget);
            break;
        case ClientPath::blockingOnLoop: {
            std::promise<Called<Message>> result;
            boost::asio::post(net.getIoService(), [&] {
                result.set_value(capture(port, request, budget));
            });
            called = result.get_future().get();
            break;
        }
        case ClientPath::async: {
            std::promise<Called<Message>> result;
            client.asyncCall("127.0.0.1",
                             port,
                             request,
                             budget,
                             [&](const boost::system::error_code& error, Message response) {
                                 Called<Message> seen;
                                 seen.code = error;
                                 seen.systemError = static_cast<bool>(error);
                                 if (!error) {
                                     seen.response.emplace(std::move(response));
                                 }
                                 result.set_value(std::move(seen));
                             });
            called = result.get_future().get();
            break;
        }
        }
        called.seconds = testsupport::secondsSince(started);
        return called;
    }

private:
    static typename ClientOf<Message>::Options optionsFor(bool overTls)
    {
        typename ClientOf<Message>::Options options;
        options.tls = clientContext(overTls);
        if (!Profile<Message>::LIMIT_IS_DEFAULT) {
            options.maxResponseSize = Profile<Message>::LIMIT;
        }
        return options;
    }

    Called<Message> capture(uint16_t port, const Message& request, std::chrono::milliseconds budget)
    {
        Called<Message> called;
        try {
            called.response.emplace(client.call("127.0.0.1", port, request, budget));
        } catch (const boost::system::system_error& error) {
            called.code = error.code();
            called.what = error.what();
            called.systemError = true;
        } catch (const std::exception& error) {
            called.what = error.what();
        }
        return called;
    }

    const ClientPath path;
    networking::Networking net;
    ClientOf<Message> client;
};

// ---------------------------------------------------------------------------
// The sides a table runs against.

struct ServerSide
{
    ServerMode mode;
    bool overTls;
};

struct ClientSide
{
    ClientPath path;
    bool overTls;
};

struct Pairing
{
    ServerMode mode;
    ClientPath path;
    bool overTls;
};

const char* transportName(bool overTls)
{
    return overTls ? "Tls" : "Plaintext";
}

std::string serverSideName(const testing::TestParamInfo<ServerSide>& info)
{
    return std::string(info.param.mode.name) + transportName(info.param.overTls);
}
std::string clientSideName(const testing::TestParamInfo<ClientSide>& info)
{
    return std::string(testsupport::nameOf(info.param.path)) + transportName(info.param.overTls);
}
std::string pairingName(const testing::TestParamInfo<Pairing>& info)
{
    return std::string(info.param.mode.name) + testsupport::nameOf(info.param.path) +
           transportName(info.param.overTls);
}

void PrintTo(const ServerSide& side, std::ostream* out)
{
    *out << side.mode.name << transportName(side.overTls);
}
void PrintTo(const ClientSide& side, std::ostream* out)
{
    *out << testsupport::nameOf(side.path) << transportName(side.overTls);
}
void PrintTo(const Pairing& pairing, std::ostream* out)
{
    *out << pairing.mode.name << testsupport::nameOf(pairing.path) << transportName(pairing.overTls);
}

const ServerMode MODES[] = {testsupport::ONE_AT_A_TIME, testsupport::CONCURRENT};
const ClientPath PATHS[] = {ClientPath::blocking, ClientPath::blockingOnLoop, ClientPath::async};

std::vector<ServerSide> serverSides()
{
    std::vector<ServerSide> sides;
    for (const bool overTls : {false, true}) {
        for (const auto& mode : MODES) {
            sides.push_back({mode, overTls});
        }
    }
    return sides;
}

std::vector<ClientSide> clientSides()
{
    std::vector<ClientSide> sides;
    for (const bool overTls : {false, true}) {
        for (const auto path : PATHS) {
            sides.push_back({path, overTls});
        }
    }
    return sides;
}

std::vector<Pairing> pairings()
{
    std::vector<Pairing> all;
    for (const bool overTls : {false, true}) {
        for (const auto& mode : MODES) {
            for (const auto path : PATHS) {
                all.push_back({mode, path, overTls});
            }
        }
    }
    return all;
}

// ---------------------------------------------------------------------------
// The table with the server receiving.

template <typename Message> void runWithTheServerReceiving(const ServerSide& side)
{
    for (const auto& row : table<Message>()) {
        SCOPED_TRACE(row.name);
        RecordingServer<Message> server(side.mode, side.overTls, row.timeout);
        const auto builtBefore = ShortMessage::built.load();
        std::optional<Wire> echoed;
        bool closedWithoutAWord = false;
        std::size_t largest = 0;
        const auto connected = Clock::now();
        {
            const testsupport::AllocationWatch watch;
            PeerConnection peer(server.port(), clientContext(side.overTls));
            ASSERT_TRUE(peer.handshaken());
            play(peer, row.script);
            if (row.expect == Expect::answered) {
                echoed = peer.receive(row.script.pieces.front().bytes.size());
            } else if (!row.script.closeAfter) {
                closedWithoutAWord = peer.closedWithoutAWord();
            }
            largest = watch.largest();
        }
        const auto statistics = server.settled(1);
        const auto reports = server.reports();

        if (row.expect == Expect::answered) {
            EXPECT_TRUE(echoed && *echoed == row.script.pieces.front().bytes) << "not the message sent";
            EXPECT_TRUE(reports.empty()) << reports.front().what;
            EXPECT_EQ(statistics.answered, 1u);
            EXPECT_EQ(server.payloadSizes(), std::vector<std::size_t>{row.payload.size()});
        } else {
            EXPECT_EQ(statistics.failed, 1u);
            EXPECT_EQ(statistics.answered, 0u);
            EXPECT_TRUE(server.payloadSizes().empty()) << "the request callback was called";
            EXPECT_EQ(ShortMessage::built.load(), builtBefore) << "a message was built";
            if (!row.script.closeAfter) {
                EXPECT_TRUE(closedWithoutAWord) << "a response came";
            }
            ASSERT_EQ(reports.size(), 1u);
            const auto& report = reports.front();
            switch (row.expect) {
            case Expect::tooLarge:
                EXPECT_EQ(report.code, boost::asio::error::message_size) << report.what;
                EXPECT_TRUE(contains(report.what, tooLargeText(row.announced, Profile<Message>::LIMIT)))
                    << report.what;
                if (testsupport::AllocationWatch::sees()) {
                    EXPECT_LT(largest, row.announced);
                }
                break;
            case Expect::endOfFile:
                EXPECT_EQ(report.code, boost::asio::error::eof) << report.what;
                break;
            case Expect::timedOut: {
                EXPECT_EQ(report.code, boost::asio::error::operation_aborted) << report.what;
                EXPECT_TRUE(contains(report.what, timeOutText(row.timeout))) << report.what;
                const double after = std::chrono::duration<double>(report.at - connected).count();
                const double timeout = std::chrono::duration<double>(row.timeout).count();
                EXPECT_GE(after, timeout);
                EXPECT_LT(after, timeout + 0.9);
                break;
            }
            case Expect::refusedByType:
                EXPECT_EQ(report.code, boost::system::errc::make_error_code(boost::system::errc::protocol_error))
                    << report.what;
                EXPECT_TRUE(contains(report.what, "ShortMessage: reserved bit set in the head")) << report.what;
                break;
            case Expect::answered:
                break;
            }
        }

        // The server serves on.
        PathClient<Message> client(ClientPath::blocking, side.overTls);
        const auto next = client.call(server.port(), Message::of("next"), AMPLE_TIME);
        ASSERT_TRUE(next.response) << next;
        EXPECT_EQ(next.response->payload(), "next");
    }
}

// ---------------------------------------------------------------------------
// The table with the client receiving.

template <typename Message> void runWithTheClientReceiving(const ClientSide& side)
{
    PathClient<Message> client(side.path, side.overTls);
    RecordingServer<Message> goodServer(testsupport::ONE_AT_A_TIME, side.overTls, AMPLE_TIME);
    const auto request = Message::of("ping");
    for (const auto& row : table<Message>()) {
        SCOPED_TRACE(row.name);
        const auto builtBefore = ShortMessage::built.load();
        std::optional<Called<Message>> called;
        std::size_t largest = 0;
        {
            ScriptedServer peer(serverContext(side.overTls), request.data().size(), row.script);
            const testsupport::AllocationWatch watch;
            called = client.call(peer.port(), request, row.timeout);
            largest = watch.largest();
        }

        if (row.expect == Expect::answered) {
            ASSERT_TRUE(called->response) << *called;
            EXPECT_TRUE(called->response->payload() == row.payload) << "not the message sent";
        } else {
            EXPECT_FALSE(called->response) << "a response was returned";
            EXPECT_EQ(ShortMessage::built.load(), builtBefore) << "a message was built";
            const bool blocking = side.path != ClientPath::async;
            switch (row.expect) {
            case Expect::tooLarge:
                EXPECT_EQ(called->code, boost::asio::error::message_size) << *called;
                if (blocking) {
                    EXPECT_TRUE(contains(called->what, tooLargeText(row.announced, Profile<Message>::LIMIT)))
                        << *called;
                }
                if (testsupport::AllocationWatch::sees()) {
                    EXPECT_LT(largest, row.announced);
                }
                break;
            case Expect::endOfFile:
                EXPECT_EQ(called->code, boost::asio::error::eof) << *called;
                break;
            case Expect::timedOut: {
                EXPECT_EQ(called->code, boost::asio::error::operation_aborted) << *called;
                if (blocking) {
                    EXPECT_TRUE(contains(called->what, timeOutText(row.timeout))) << *called;
                }
                const double timeout = std::chrono::duration<double>(row.timeout).count();
                EXPECT_GE(called->seconds, timeout - 0.01) << *called;
                EXPECT_LT(called->seconds, timeout + 0.9) << *called;
                break;
            }
            case Expect::refusedByType:
                if (blocking) {
                    // As the type threw it, as a constructor's refusal reaches call().
                    EXPECT_FALSE(called->systemError) << *called;
                    EXPECT_EQ(called->what, "ShortMessage: reserved bit set in the head");
                } else {
                    EXPECT_EQ(called->code,
                              boost::system::errc::make_error_code(boost::system::errc::protocol_error))
                        << *called;
                }
                break;
            case Expect::answered:
                break;
            }
        }

        // The client calls on.
        const auto next = client.call(goodServer.port(), Message::of("next"), AMPLE_TIME);
        ASSERT_TRUE(next.response) << next;
        EXPECT_EQ(next.response->payload(), "next");
    }
}

// ---------------------------------------------------------------------------
// The library on both sides: what the table answers, by every pairing.

template <typename Message> void runEveryAnsweredRowBetweenTheTwo(const Pairing& pairing)
{
    RecordingServer<Message> server(pairing.mode, pairing.overTls, AMPLE_TIME);
    PathClient<Message> client(pairing.path, pairing.overTls);
    std::size_t answered = 0;
    for (const auto& row : table<Message>()) {
        if (row.expect != Expect::answered) {
            continue;
        }
        SCOPED_TRACE(row.name);
        const auto called = client.call(server.port(), Message::of(row.payload), AMPLE_TIME);
        ASSERT_TRUE(called.response) << called;
        EXPECT_TRUE(called.response->payload() == row.payload) << "not the message sent";
        ++answered;
    }
    const auto statistics = server.settled(answered);
    EXPECT_EQ(statistics.answered, answered);
    EXPECT_TRUE(server.reports().empty());
}

template <typename Message> class ServerReceives : public testing::TestWithParam<ServerSide>
{};
template <typename Message> class ClientReceives : public testing::TestWithParam<ClientSide>
{};
template <typename Message> class BothSides : public testing::TestWithParam<Pairing>
{};

using BytesServerReceives = ServerReceives<Bytes>;
using ShortServerReceives = ServerReceives<ShortMessage>;
using BytesClientReceives = ClientReceives<Bytes>;
using ShortClientReceives = ClientReceives<ShortMessage>;
using BytesBothSides = BothSides<Bytes>;
using ShortBothSides = BothSides<ShortMessage>;

TEST_P(BytesServerReceives, EveryRowOfTheTable)
{
    runWithTheServerReceiving<Bytes>(GetParam());
}
TEST_P(ShortServerReceives, EveryRowOfTheTable)
{
    runWithTheServerReceiving<ShortMessage>(GetParam());
}
TEST_P(BytesClientReceives, EveryRowOfTheTable)
{
    runWithTheClientReceiving<Bytes>(GetParam());
}
TEST_P(ShortClientReceives, EveryRowOfTheTable)
{
    runWithTheClientReceiving<ShortMessage>(GetParam());
}
TEST_P(BytesBothSides, EveryAnsweredRowOfTheTable)
{
    runEveryAnsweredRowBetweenTheTwo<Bytes>(GetParam());
}
TEST_P(ShortBothSides, EveryAnsweredRowOfTheTable)
{
    runEveryAnsweredRowBetweenTheTwo<ShortMessage>(GetParam());
}

// The buffers of a 1 MiB exchange of Bytes: the server reads the request
// into one, the callback makes the response (one), the client reads it into
// one. asyncCall also keeps its one copy of the request. No path copies a
// message to send it, though Bytes::data() returns a reference, and nothing
// moves a received buffer into another.
TEST_P(BytesBothSides, AMegabyteExchangeHoldsOneBufferOfEachMessage)
{
    if (!testsupport::AllocationWatch::sees()) {
        GTEST_SKIP() << "this sanitizer's operator new cannot be watched";
    }
    const auto& pairing = GetParam();
    RecordingServer<Bytes> server(pairing.mode, pairing.overTls, AMPLE_TIME);
    PathClient<Bytes> client(pairing.path, pairing.overTls);
    const auto request = Bytes::of(patternOf(1 << 20));
    // The first call makes what a loop keeps (session caches, handler memory).
    ASSERT_TRUE(client.call(server.port(), Bytes::of("warm"), AMPLE_TIME).response);

    std::optional<Called<Bytes>> called;
    std::size_t megabyteBlocks = 0;
    {
        const testsupport::AllocationWatch watch(1 << 20);
        called = client.call(server.port(), request, AMPLE_TIME);
        server.settled(2);
        megabyteBlocks = watch.counted();
    }
    ASSERT_TRUE(called->response) << *called;
    EXPECT_TRUE(*called->response == request);
    const std::size_t copyOfTheRequest = pairing.path == ClientPath::async ? 1 : 0;
    EXPECT_EQ(megabyteBlocks, 3 + copyOfTheRequest);
}

INSTANTIATE_TEST_SUITE_P(Sides, BytesServerReceives, testing::ValuesIn(serverSides()), serverSideName);
INSTANTIATE_TEST_SUITE_P(Sides, ShortServerReceives, testing::ValuesIn(serverSides()), serverSideName);
INSTANTIATE_TEST_SUITE_P(Sides, BytesClientReceives, testing::ValuesIn(clientSides()), clientSideName);
INSTANTIATE_TEST_SUITE_P(Sides, ShortClientReceives, testing::ValuesIn(clientSides()), clientSideName);
INSTANTIATE_TEST_SUITE_P(Pairings, BytesBothSides, testing::ValuesIn(pairings()), pairingName);
INSTANTIATE_TEST_SUITE_P(Pairings, ShortBothSides, testing::ValuesIn(pairings()), pairingName);

// ---------------------------------------------------------------------------
// The limits as options.

TEST(MessageLimits, ALimitOfZeroIsRefusedWhereItIsGiven)
{
    networking::Networking net;
    ServerOf<Bytes>::Options serverOptions;
    EXPECT_EQ(serverOptions.maxRequestSize, 4194304u);
    serverOptions.maxRequestSize = 0;
    try {
        ServerOf<Bytes>::create(net, serverOptions);
        ADD_FAILURE() << "a server took a limit of 0";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Server::create() given maxRequestSize == 0");
    }

    ClientOf<Bytes>::Options clientOptions;
    EXPECT_EQ(clientOptions.maxResponseSize, 4194304u);
    EXPECT_FALSE(clientOptions.tls);
    clientOptions.maxResponseSize = 0;
    try {
        ClientOf<Bytes> client(net, clientOptions);
        ADD_FAILURE() << "a client took a limit of 0";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Client() given maxResponseSize == 0");
    }

    // The two older forms make the options they always meant.
    const auto context = testsupport::goodClientContext();
    EXPECT_EQ(ClientOf<Bytes>(net, context).options().tls, context);
    EXPECT_EQ(ClientOf<Bytes>(net).options().maxResponseSize, 4194304u);
}

} // namespace
