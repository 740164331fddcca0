/*
 * Plays either side of a small scripted TLS exchange and turns however it ends into one TlsOutcome
 * that a test can check or print. The Asio classes chain the steps as completion handlers on a
 * single loop thread and end in finish(), while the engine versions run them in a straight line
 * and keep the current step in `stage`, so that a thrown error shows where it stopped. A server
 * listens once constructed: a test reads port(), points a client at it, then collects outcome(),
 * which blocks and works once per object. Time limits make a stuck exchange end as a failure.
 */
#ifndef NETWORKING_TESTS_TLSTESTPEERS_HPP
#define NETWORKING_TESTS_TLSTESTPEERS_HPP

// The two sides of one TLS exchange over loopback (a request of fixed size,
// a response, the sender's close_notify), each as boost::asio::ssl::stream on
// a loop thread or as the caller-thread engine, and what each side saw. Every
// side keeps its socket open until it is destroyed, so that no reset from an
// early close overtakes what the peer still has to read.

#include "TestSupport.hpp"

#include <networking/Tls.hpp>
#include <networking/detail/io/Transfer.hpp>
#include <networking/detail/tls/CallerThreadTls.hpp>
#include <networking/detail/tls/TlsConnection.hpp>
#include <networking/detail/tls/TlsContexts.hpp>
#include <networking/detail/tls/TlsError.hpp>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <poll.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

namespace tls = networking::tls;
using Bytes = std::vector<unsigned char>;

/// What one side of an exchange saw: where it stopped (empty when it went
/// through), the code and the text of the failure, the peer's verified
/// certificate, and the bytes it received.
struct TlsOutcome
{
    // "accept", "connect", "handshake", "read" or "write", or "timeout" when the overall timer of
    // an Asio side fired first.
    std::string stage;
    boost::system::error_code code;
    std::string what;
    // Taken right after the handshake, so it can be set even when a later step failed.
    std::optional<tls::PeerCertificate> certificate;
    // Set only once the full expected size has arrived; a partial read leaves it empty.
    Bytes received;
};

inline std::ostream& operator<<(std::ostream& out, const TlsOutcome& outcome)
{
    return out << "stage '" << outcome.stage << "' code " << outcome.code.category().name() << ":"
               << outcome.code.value() << " (" << outcome.code.message() << ") what '" << outcome.what << "'";
}

// Bounds the Asio guard timer, the engine server's accept and, by default, the engine's readiness
// waits, so that a peer that never answers gives a failed outcome and not a hung test.
inline std::chrono::seconds exchangeLimit()
{
    return std::chrono::seconds(10);
}

/// A readiness wait that gives up with timed_out after `limit`.
inline networking::detail::CallerThreadTls::WaitReady waitAtMost(std::chrono::milliseconds limit)
{
    // Fixed when the function is made, not at each wait: all the waits of one engine share this
    // single budget.
    const auto deadline = Clock::now() + limit;
    return [deadline](int fd, short events) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                throw boost::system::system_error(boost::asio::error::timed_out, "test readiness wait");
            }
            // revents is not looked at, so an error or hang-up on the socket also counts as ready
            // and is left for the next read or write to report.
            pollfd entry{fd, events, 0};
            // The count of milliseconds is truncated, so one is added to avoid waking just short
            // of the deadline: 1.7 ms left counts as 1 and polls for 2. A poll that runs out
            // returns 0, and the next pass throws timed_out.
            const int ready = ::poll(&entry, 1, static_cast<int>(left.count()) + 1);
            if (ready > 0) {
                return;
            }
            // A signal (EINTR) is no failure; the loop polls again with the time that is left.
            if (ready < 0 && errno != EINTR) {
                throw boost::system::system_error(networking::detail::systemError(errno), "poll");
            }
        }
    };
}

inline void makeNonBlocking(int fd)
{
    // The current flags are read first so that setting O_NONBLOCK keeps the others.
    check(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0, "fcntl");
}

/// The Asio side: one io_context thread, one ssl::stream, one exchange.
class AsioTlsSide
{
public:
    ~AsioTlsSide()
    {
        // Needed before the join: the guard timer stays pending after a finished exchange and
        // would keep run() going until it expired.
        io.stop();
        thread.join();
    }

    // Blocks until finish() has run. A second call throws, since a promise hands out its future
    // once.
    TlsOutcome outcome() { return result.get_future().get(); }

protected:
    AsioTlsSide() : guard(io) {}

    // Derived constructors call this last. Their first operation is queued by then, and no handler
    // can run before the thread exists, so handlers find the derived members constructed.
    void start()
    {
        guard.expires_after(exchangeLimit());
        // One timer covers the whole exchange and is not cancelled on success; if it fires later,
        // finish() ignores it.
        guard.async_wait([this](boost::system::error_code ec) {
            if (!ec) {
                finish("timeout", boost::asio::error::timed_out);
            }
        });
        thread = std::thread([this] { io.run(); });
    }

    void finish(const std::string& stage, const boost::system::error_code& code)
    {
        // The first result wins. After a timeout the pending steps may still complete and call
        // this again, and setting the promise twice would throw. The flag needs no lock because
        // its callers are handlers on the one loop thread.
        if (finished) {
            return;
        }
        finished = true;
        seen.stage = stage;
        seen.code = code;
        // With a stream there is an SSL object to draw the failure text from. A server whose
        // accept failed has none yet and takes the plain system_error text below.
        if (code && stream) {
            seen.what = networking::detail::tlsFailure(stream->native_handle(), code, "TLS " + stage).what();
        } else if (code) {
            seen.what = boost::system::system_error(code, stage).what();
        }
        result.set_value(seen);
    }

    // Declared before the timer and the stream, which are built on it and so must be destroyed
    // first.
    boost::asio::io_context io;
    boost::asio::steady_timer guard;
    // Empty on a server until a connection is accepted; a client fills it in its constructor.
    std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> stream;
    TlsOutcome seen;
    std::thread thread;

private:
    std::promise<TlsOutcome> result;
    bool finished = false;
};

// Serves a single connection: accept, handshake, read the request, write the response, each
// started by the handler of the step before.
class AsioTlsServer : public AsioTlsSide
{
public:
    AsioTlsServer(std::shared_ptr<const tls::ServerContext> context, std::size_t requestSize, Bytes response)
        : context(std::move(context)),
          acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0}),
          request(requestSize),
          response(std::move(response))
    {
        // The acceptor is already bound and listening, so a client may connect before the loop
        // thread starts.
        acceptor.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket socket) {
            if (ec) {
                return finish("accept", ec);
            }
            // `this->` reaches the member; the constructor parameter of the same name has been
            // moved from. The same holds for `response` below.
            stream.emplace(std::move(socket), networking::detail::asioContext(*this->context));
            stream->async_handshake(boost::asio::ssl::stream_base::server, [this](boost::system::error_code ec) {
                if (ec) {
                    return finish("handshake", ec);
                }
                seen.certificate = networking::detail::verifiedPeerCertificate(stream->native_handle());
                // Completes only when the buffer is full, so a peer that closes early ends in
                // stage "read".
                boost::asio::async_read(*stream, boost::asio::buffer(request), [this](boost::system::error_code ec, std::size_t) {
                    if (ec) {
                        return finish("read", ec);
                    }
                    seen.received = request;
                    boost::asio::async_write(*stream, boost::asio::buffer(this->response),
                                             [this](boost::system::error_code ec, std::size_t) {
                                                 // The outcome is settled before the shutdown starts.
                                                 // async_shutdown sends close_notify and then waits
                                                 // for the peer's, and neither its delay nor its
                                                 // error should change the result.
                                                 finish(ec ? "write" : "", ec);
                                                 if (!ec) {
                                                     stream->async_shutdown([](boost::system::error_code) {});
                                                 }
                                             });
                });
            });
        });
        start();
    }

    // Port 0 was bound, so the system picked the number; this reads it back.
    uint16_t port() const { return acceptor.local_endpoint().port(); }

private:
    std::shared_ptr<const tls::ServerContext> context;
    boost::asio::ip::tcp::acceptor acceptor;
    Bytes request;
    Bytes response;
};

class AsioTlsClient : public AsioTlsSide
{
public:
    AsioTlsClient(std::shared_ptr<const tls::ClientContext> context, uint16_t port, const std::string& serverName,
                  Bytes request, std::size_t responseSize)
        : context(std::move(context)), request(std::move(request)), response(responseSize)
    {
        // Uses the member, as the parameter was moved from in the initialiser list and is now
        // null.
        stream.emplace(io, networking::detail::asioContext(*this->context));
        // Has to come before the handshake, whose first message is already built from the settings
        // of the SSL object.
        networking::detail::prepareClientSide(stream->native_handle(), serverName);
        stream->lowest_layer().async_connect(
            {boost::asio::ip::make_address("127.0.0.1"), port}, [this](boost::system::error_code ec) {
                if (ec) {
                    return finish("connect", ec);
                }
                stream->async_handshake(boost::asio::ssl::stream_base::client, [this](boost::system::error_code ec) {
                    if (ec) {
                        return finish("handshake", ec);
                    }
                    seen.certificate = networking::detail::verifiedPeerCertificate(stream->native_handle());
                    boost::asio::async_write(*stream, boost::asio::buffer(this->request),
                                             [this](boost::system::error_code ec, std::size_t) {
                                                 if (ec) {
                                                     return finish("write", ec);
                                                 }
                                                 readResponse();
                                             });
                });
            });
        start();
    }

private:
    void readResponse()
    {
        // Under TLS 1.3 a client finishes its handshake before the server has judged the client's
        // certificate, so a refusal can surface here as stage "read" and not as "handshake".
        boost::asio::async_read(*stream, boost::asio::buffer(response), [this](boost::system::error_code ec, std::size_t) {
            if (ec) {
                return finish("read", ec);
            }
            seen.received = response;
            finish("", {});
            stream->async_shutdown([](boost::system::error_code) {});
        });
    }

    std::shared_ptr<const tls::ClientContext> context;
    Bytes request;
    Bytes response;
};

/// The caller-thread engine as the server of one connection, on a thread of its own.
class EngineTlsServer
{
public:
    EngineTlsServer(std::shared_ptr<const tls::ServerContext> context, std::size_t requestSize, Bytes response)
        : context(std::move(context)), requestSize(requestSize), response(std::move(response)),
          thread([this] { serve(); })
    {}
    ~EngineTlsServer() { thread.join(); }

    uint16_t port() const { return listener.port(); }
    TlsOutcome outcome() { return result.get_future().get(); }

private:
    void serve()
    {
        // Accept has a limit of its own and the engine's waits start a new one afterwards, so this
        // thread can run for about two limits in all.
        connection = listener.accept(exchangeLimit());
        if (!connection.valid()) {
            result.set_value(TlsOutcome{"accept", boost::asio::error::timed_out, "no connection", {}, {}});
            return;
        }
        // The engine waits through the function it is given. On a blocking socket a read could
        // sleep in the system call and never reach that deadline.
        makeNonBlocking(connection.get());
        TlsOutcome seen;
        std::string stage = "handshake";
        try {
            auto engine = networking::detail::CallerThreadTls::server(*context, connection.get(), waitAtMost(exchangeLimit()));
            engine.handshake();
            seen.certificate = engine.peerCertificate();
            stage = "read";
            Bytes request(requestSize);
            engine.readAll(request.data(), request.size());
            seen.received = request;
            stage = "write";
            engine.writeAll(response.data(), response.size());
            // `stage` is still "write" here, so a failure to send close_notify is reported as a
            // write failure although `received` is set.
            engine.sendCloseNotify();
            stage.clear();
        } catch (const boost::system::system_error& error) {
            seen.code = error.code();
            seen.what = error.what();
        }
        seen.stage = stage;
        result.set_value(seen);
    }

    std::shared_ptr<const tls::ServerContext> context;
    std::size_t requestSize;
    Bytes response;
    RawListener listener;
    Fd connection;
    std::promise<TlsOutcome> result;
    // Declared last because serve() starts at once and uses the members above, which are
    // constructed in order of declaration.
    std::thread thread;
};

/// The caller-thread engine as a client, on the calling thread; the socket
/// stays in `connection`.
inline TlsOutcome engineClientExchange(const tls::ClientContext& context, uint16_t port, const std::string& serverName,
                                       const Bytes& request, std::size_t responseSize, Fd& connection,
                                       std::chrono::milliseconds limit = exchangeLimit())
{
    // Outside the try block: anything thrown while connecting reaches the test directly and does
    // not become an outcome. The caller owns the socket, which therefore stays open after the
    // return.
    connection = rawConnect(port);
    makeNonBlocking(connection.get());
    TlsOutcome seen;
    std::string stage = "handshake";
    try {
        auto engine = networking::detail::CallerThreadTls::client(context, connection.get(), serverName, waitAtMost(limit));
        engine.handshake();
        seen.certificate = engine.peerCertificate();
        stage = "write";
        engine.writeAll(request.data(), request.size());
        stage = "read";
        Bytes response(responseSize);
        engine.readAll(response.data(), response.size());
        seen.received = response;
        // A failure here is reported as stage "read", with `received` already filled in.
        engine.sendCloseNotify();
        stage.clear();
    } catch (const boost::system::system_error& error) {
        seen.code = error.code();
        seen.what = error.what();
    }
    seen.stage = stage;
    return seen;
}

} // namespace testsupport

#endif
