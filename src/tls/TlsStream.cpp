/*
 * Runs the client side of a TLS connection over a TCP socket, with a deadline for each step. After
 * connecting, the handshake puts an engine on the socket, and it, the reads and the writes pass
 * through run(), which stores the deadline that the engine's wait callback uses. An established
 * connection can also be taken over or handed on. The engine works on the socket's descriptor, so
 * it is dropped before that socket is closed or replaced.
 */
#include <networking/detail/tls/TlsStream.hpp>

#include <networking/detail/io/CallerThreadIo.hpp>
#include <networking/detail/io/Transfer.hpp>
#include <networking/detail/io/WaitingTransfer.hpp>
#include <networking/detail/tls/TlsContexts.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>


#include <utility>

namespace networking {
namespace detail {

TlsStream::TlsStream(Networking& net, std::shared_ptr<const tls::ClientContext> context, std::string host)
    : context(std::move(context)), host(std::move(host)), waiting(net)
{
    requireCallerThread(net);
}

TlsStream::~TlsStream()
{
    close();
}

template <typename Step> void TlsStream::run(SteadyClock::time_point deadline, Step step)
{
    throwIfFailed(socket, waiting.beforeStart(deadline));
    // Set before the step starts, because the engine's wait callback reads it whenever the step
    // has to wait.
    stepDeadline = deadline;
    try {
        step();
    } catch (const boost::system::system_error& error) {
        // Other errors leave engine and socket as they are; the caller gets the original exception
        // either way.
        if (abandons(error.code())) {
            engine.reset(); // no close_notify on a connection given up
            boost::system::error_code ignoredError;
            socket.close(ignoredError);
        }
        throw;
    }
}

std::string TlsStream::nameToCheck() const
{
    // Without a configured host, the address of the connected peer stands in for it, so the socket
    // must be connected by then.
    if (!host.empty()) {
        return serverNameToCheck(*context, host);
    }
    boost::asio::ip::tcp::endpoint connected;
    if (const auto error = connectedPeer(socket.native_handle(), connected)) {
        throw boost::system::system_error(error, "getpeername");
    }
    return serverNameToCheck(*context, connected.address().to_string());
}

void TlsStream::connect(const Endpoint* begin, const Endpoint* end, SteadyClock::time_point deadline)
{
    // Until handshake() has made a new engine, reads and writes throw not_connected.
    engine.reset();
    connectEndpointsBefore(waiting, socket, begin, end, deadline);
}

CallerThreadTls::WaitReady TlsStream::waitForStep()
{
    // The deadline is looked up at each wait, not captured, so one callback serves steps with
    // different deadlines.
    return [this](int fd, short events) {
        waiting.untilReady(fd, events, stepDeadline);
    };
}

void TlsStream::handshake(SteadyClock::time_point deadline)
{
    engine.reset();
    engine.emplace(CallerThreadTls::client(*context, socket.native_handle(), nameToCheck(), waitForStep()));
    run(deadline, [this] {
        engine->handshake();
    });
}

void TlsStream::writeAll(const void* data, std::size_t size, SteadyClock::time_point deadline)
{
    if (!engine) {
        throw boost::system::system_error(boost::asio::error::not_connected);
    }
    run(deadline, [&] {
        engine->writeAll(data, size);
    });
}

void TlsStream::readAll(void* data, std::size_t size, SteadyClock::time_point deadline)
{
    if (!engine) {
        throw boost::system::system_error(boost::asio::error::not_connected);
    }
    run(deadline, [&] {
        engine->readAll(data, size);
    });
}

void TlsStream::readAllCounting(void* data,
                                std::size_t size,
                                SteadyClock::time_point deadline,
                                std::size_t& received)
{
    // Cleared first, so that a call without an engine does not leave an old count behind.
    received = 0;
    if (!engine) {
        throw boost::system::system_error(boost::asio::error::not_connected);
    }
    run(deadline, [&] {
        engine->readAll(data, size, received);
    });
}

void TlsStream::adopt(EstablishedTls connected)
{
    close();
    // The socket must own the descriptor before native_handle() can give it to the engine.
    socket.adopt(std::move(connected.descriptor));
    engine.emplace(CallerThreadTls::adopt(std::move(connected.ssl), socket.native_handle(), waitForStep()));
}

EstablishedTls TlsStream::release() noexcept
{
    EstablishedTls connection;
    if (engine) {
        // Taken out before the engine is dropped; no close_notify is sent, as the connection goes
        // on elsewhere.
        connection.ssl = engine->release();
        engine.reset();
    }
    connection.descriptor = socket.release();
    return connection;
}

void TlsStream::close() noexcept
{
    // The close_notify needs the socket still open, so it comes before the teardown below.
    if (engine && socket.is_open()) {
        try {
            engine->sendCloseNotify(); // within what is left of the last step's time
        } catch (...) {
            // The response, if any, is in; a close_notify that cannot go out
            // changes nothing for the caller.
        }
    }
    engine.reset();
    boost::system::error_code ignoredError;
    socket.close(ignoredError);
}

} // namespace detail
} // namespace networking
