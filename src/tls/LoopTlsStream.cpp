/*
 * Runs TLS over a socket in attempts that do not wait: an attempt answers with a Step that says
 * done, failed, or which readiness the socket must reach before the same operation is tried again.
 * The first attempt attaches the BIO, so a client calls checkServer after the socket connects and
 * before the handshake. A failure is latched in a flag that keeps later attempts away from OpenSSL
 * until adopt or startOver clears it. release and adopt pass a live connection, its descriptor and
 * SSL together, out of one stream and into another.
 */
#include <networking/detail/tls/ClientSessionCache.hpp>
#include <networking/detail/tls/LoopTlsStream.hpp>
#include <networking/detail/tls/SocketBio.hpp>
#include <networking/detail/tls/TlsConnection.hpp>
#include <networking/detail/tls/TlsContexts.hpp>
#include <networking/detail/tls/TlsError.hpp>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <new>
#include <stdexcept>

namespace networking {
namespace detail {
namespace {

LoopTlsStream::Step failedWith(const boost::system::error_code& error)
{
    return LoopTlsStream::Step{LoopTlsStream::Step::failed, 0, error};
}

} // namespace

LoopTlsStream::LoopTlsStream(boost::asio::io_context& loop, SSL_CTX* context)
    : socket(loop), ssl(newTlsConnection(context))
{}

LoopTlsStream::LoopTlsStream(boost::asio::io_context& loop, std::shared_ptr<const tls::ServerContext> context)
    : LoopTlsStream(loop, context->nativeHandle())
{
    serverContext = std::move(context);
    SSL_set_accept_state(ssl.get());
}

LoopTlsStream::LoopTlsStream(boost::asio::io_context& loop, const tls::ClientContext& context)
    : LoopTlsStream(loop, context.nativeHandle())
{
    configuredServerName = serverNameToCheck(context, "");
    sessions = TlsContextAccess::sessions(context);
    SSL_set_connect_state(ssl.get());
}

// The SSL owns the BIO, so bio is a borrowed pointer that moves along with ssl; the source is left
// with null and -1.
LoopTlsStream::LoopTlsStream(LoopTlsStream&& other) noexcept
    : socket(std::move(other.socket)), serverContext(std::move(other.serverContext)),
      configuredServerName(std::move(other.configuredServerName)), sessions(std::move(other.sessions)),
      ssl(std::move(other.ssl)), bio(std::exchange(other.bio, nullptr)),
      attachedDescriptor(std::exchange(other.attachedDescriptor, -1)), failed(other.failed)
{}

LoopTlsStream::~LoopTlsStream() = default;

// Needs a connected socket, since the session cache looks sessions up by name and port, and must
// run before the handshake, which is when a session can be offered. A configured name wins over
// host; with neither, the peer's address in text form is checked.
void LoopTlsStream::checkServer(const std::string& host)
{
    std::string name = configuredServerName.empty() ? host : configuredServerName;
    if (name.empty()) {
        name = socket.remote_endpoint().address().to_string();
    }
    try {
        prepareClientSide(ssl.get(), name);
    } catch (const std::invalid_argument& refused) {
        throw boost::system::system_error(boost::asio::error::invalid_argument, refused.what());
    }
    // A peer gone already fails the handshake, as it would without a session.
    boost::system::error_code gone;
    const auto server = socket.remote_endpoint(gone);
    if (sessions && !gone) {
        sessions->resumeWith(ssl.get(), name, server.port());
    }
}

// The socket is closed first because assign refuses one that is open. The descriptor is released
// from its owner after assign has succeeded; if assign fails, connected still owns it and this
// stream's ssl is unchanged.
void LoopTlsStream::adopt(EstablishedTls connected, const boost::asio::ip::tcp& protocol)
{
    boost::system::error_code ignoredError;
    socket.close(ignoredError);
    boost::system::error_code refused;
    socket.assign(protocol, connected.descriptor.get(), refused);
    if (refused) {
        throw boost::system::system_error(refused, "taking over a kept connection");
    }
    attachedDescriptor = connected.descriptor.release();
    ssl = std::move(connected.ssl);
    // attempt reads the outcome kept in this BIO, so the adopted SSL must use one made by
    // makeSocketBio.
    bio = SSL_get_rbio(ssl.get());
    failed = false;
}

EstablishedTls LoopTlsStream::release() noexcept
{
    EstablishedTls connection;
    boost::system::error_code ignoredError;
    connection.descriptor = OwnedDescriptor(socket.release(ignoredError));
    connection.ssl = std::move(ssl);
    bio = nullptr;
    attachedDescriptor = -1;
    // ssl is null from here on; the flag makes attempt return before it would use it.
    failed = true;
    return connection;
}

// For client streams, as the new SSL is put in connect state. It has nothing of what checkServer
// set on the old one, so checkServer has to run again before the next handshake.
void LoopTlsStream::startOver()
{
    boost::system::error_code ignoredError;
    socket.close(ignoredError);
    SSL_CTX* const context = SSL_get_SSL_CTX(ssl.get());
    ssl = newTlsConnection(context); // the old one, and its hold on the context, go only now
    SSL_set_connect_state(ssl.get());
    bio = nullptr;
    attachedDescriptor = -1;
    failed = false;
}

// The BIO goes on the descriptor the socket has when the first operation
// starts: only then is it connected (or accepted).
void LoopTlsStream::attachToSocket()
{
    bio = makeSocketBio(socket.native_handle());
    // The same BIO serves both directions, and the SSL takes over the one reference and frees it.
    SSL_set_bio(ssl.get(), bio, bio);
    attachedDescriptor = socket.native_handle();
}

LoopTlsStream::Step LoopTlsStream::attempt(Operation operation, void* data, std::size_t size) noexcept
{
    if (failed) {
        // OpenSSL forbids SSL_shutdown after a fatal error, so closing a failed connection counts
        // as done with nothing sent.
        if (operation == Operation::closeNotify) {
            return Step{Step::done, 0, {}};
        }
        return failedWith(boost::asio::error::not_connected);
    }
    // A socket closed (by a deadline) or reopened since: its descriptor may
    // belong to another connection by now.
    if (!socket.is_open() || (bio && socket.native_handle() != attachedDescriptor)) {
        failed = true;
        return failedWith(boost::asio::error::bad_descriptor);
    }
    if (!bio) {
        try {
            attachToSocket();
        } catch (const std::bad_alloc&) {
            failed = true;
            return failedWith(boost::system::errc::make_error_code(boost::system::errc::not_enough_memory));
        }
    }
    const bool transfers =
        operation == Operation::read || operation == Operation::write || operation == Operation::peek;
    // A zero-byte SSL_read or SSL_write can return 0, which would be taken for a failure below.
    if (transfers && size == 0) {
        return Step{Step::done, 0, {}};
    }
    if (operation == Operation::closeNotify && !SSL_is_init_finished(ssl.get())) {
        return Step{Step::done, 0, {}}; // no session to close
    }

    // SSL_get_error also looks at this thread's error queue, so an entry left by earlier work
    // could turn a plain want-read into a failure. The BIO's outcome is reset for the same reason:
    // what is found afterwards belongs to this call.
    socketBioOutcome(bio) = {};
    ERR_clear_error();
    int result = 0;
    // The highest result that means failure: a read returning 0 is not above 0 and goes on to the
    // error handling, while a shutdown returning 0 is above -1 and is done.
    int failedAtOrBelow = 0;
    switch (operation) {
    case Operation::handshake:
        result = SSL_do_handshake(ssl.get());
        break;
    case Operation::read:
        result = SSL_read(ssl.get(), data, tlsChunk(size));
        break;
    case Operation::write:
        result = SSL_write(ssl.get(), data, tlsChunk(size));
        break;
    case Operation::peek:
        result = SSL_peek(ssl.get(), data, tlsChunk(size));
        break;
    case Operation::closeNotify:
        // 0: sent, the peer's not yet received (and not waited for); 1: both done.
        result = SSL_shutdown(ssl.get());
        failedAtOrBelow = -1;
        break;
    }
    if (result > failedAtOrBelow) {
        return Step{Step::done, transfers ? static_cast<std::size_t>(result) : 0, {}};
    }
    // Must come before ERR_get_error, which removes the entry that SSL_get_error examines.
    const int sslError = SSL_get_error(ssl.get(), result);
    const unsigned long oldestError = ERR_get_error();
    ERR_clear_error();
    // The direction comes from OpenSSL, not from the operation: a read may need the socket
    // writable and a write may need it readable. The connection stays usable, so failed is not
    // set.
    if (sslError == SSL_ERROR_WANT_READ) {
        return Step{Step::wantRead, 0, {}};
    }
    if (sslError == SSL_ERROR_WANT_WRITE) {
        return Step{Step::wantWrite, 0, {}};
    }
    failed = true;
    return failedWith(tlsErrorCode(ssl.get(), sslError, oldestError, socketBioOutcome(bio)));
}

// Repeats a read or write until size is reached or an attempt moves nothing. If a read of 40000
// gets 16384, then 5000, then wantRead, the result is done with 21384, and the next call meets the
// wait again. A peek is tried once, because it consumes nothing and a second one would see the
// same bytes.
LoopTlsStream::Step LoopTlsStream::attemptAvailable(Operation operation, void* data, std::size_t size) noexcept
{
    Step step = attempt(operation, data, size);
    if (operation != Operation::read && operation != Operation::write) {
        return step;
    }
    auto* bytes = static_cast<unsigned char*>(data);
    std::size_t moved = 0;
    while (step.kind == Step::done && step.transferred != 0) {
        moved += step.transferred;
        if (moved == size) {
            break;
        }
        step = attempt(operation, bytes + moved, size - moved);
    }
    if (moved == 0) {
        return step;
    }
    // Both the bytes moved and the error are reported now, since a later attempt would answer
    // not_connected and the cause would be lost.
    if (step.kind == Step::failed) {
        return Step{Step::failed, moved, step.error};
    }
    return Step{Step::done, moved, {}};
}

std::optional<tls::PeerCertificate> LoopTlsStream::peerCertificate() const
{
    return verifiedPeerCertificate(ssl.get());
}

// Bytes OpenSSL has already taken from the socket no longer make it readable, so waiting on the
// socket alone could miss them. They may be an incomplete record, so true does not promise that a
// read succeeds.
bool LoopTlsStream::hasBufferedInput() const
{
    return SSL_has_pending(ssl.get()) == 1;
}

bool LoopTlsStream::resumedSession() const
{
    return SSL_session_reused(ssl.get()) == 1;
}

} // namespace detail
} // namespace networking
