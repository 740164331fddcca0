#ifndef NETWORKING_DETAIL_TLS_LOOPTLSSTREAM_HPP
#define NETWORKING_DETAIL_TLS_LOOPTLSSTREAM_HPP

// TLS driven by the loop: OpenSSL over the descriptor of a connected
// tcp::socket, through the same socket BIO and the same error mapping as the
// caller-thread engine (CallerThreadTls), so that both paths give the same
// code for the same cause. Each operation calls its SSL_* function until it
// is done or fails and, whenever OpenSSL wants the descriptor, waits for it
// with the socket's own async_wait. Closing the socket (a deadline) ends a
// waiting operation with operation_aborted.
//
// It offers what boost::asio::async_read and async_write use
// (async_read_some, async_write_some), and what the timed operations of
// Utils.hpp use (close, is_open). One operation at a time; after a failed
// one, nothing more may run on it.

#include <networking/Tls.hpp>
#include <networking/detail/tls/EstablishedTls.hpp>
#include <networking/detail/tls/OpenSslHandles.hpp>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace networking {
namespace detail {

class ClientSessionCache;

class LoopTlsStream
{
public:
    using lowest_layer_type = boost::asio::ip::tcp::socket;
    using executor_type = lowest_layer_type::executor_type;

    enum class Operation
    {
        handshake,
        read,
        write,
        closeNotify, // one close_notify, sent without waiting for the peer's
        peek,        // application data looked at, left to be read
    };

    /// What one attempt of an operation came to.
    struct Step
    {
        enum Kind
        {
            done,
            wantRead,
            wantWrite,
            failed,
        } kind;
        std::size_t transferred;
        boost::system::error_code error;
    };

    /// The server side of a connection its socket is yet to accept, with
    /// `context` kept for as long as the stream lives (a server may have
    /// moved on to another one meanwhile).
    LoopTlsStream(boost::asio::io_context& loop, std::shared_ptr<const tls::ServerContext> context);
    /// The client side of a connection its socket is yet to make; name the
    /// server with checkServer() before the handshake. The context's
    /// sessions are kept for as long as the stream lives.
    LoopTlsStream(boost::asio::io_context& loop, const tls::ClientContext& context);

    /// Only while no operation is in progress.
    LoopTlsStream(LoopTlsStream&&) noexcept;
    LoopTlsStream& operator=(LoopTlsStream&&) = delete;
    ~LoopTlsStream();

    executor_type get_executor() { return socket.get_executor(); }
    lowest_layer_type& lowest_layer() { return socket; }
    const lowest_layer_type& lowest_layer() const { return socket; }
    bool is_open() const { return socket.is_open(); }
    void close(boost::system::error_code& error) { socket.close(error); }

    /// Client side, connected, before the handshake: the server's certificate
    /// must carry the context's server name, else `host` (the host given to
    /// the call), else (`host` empty) the address connected to. A session
    /// the context keeps for that name and the port is offered. Throws
    /// boost::system::system_error when OpenSSL does not take the name.
    void checkServer(const std::string& host);

    /// Client side: goes on with `connected`, a connection to a server of
    /// `protocol` that an earlier call kept, in place of any connection of
    /// its own: no connect, no handshake. Throws boost::system::system_error
    /// when the loop cannot take the descriptor (which is closed then).
    void adopt(EstablishedTls connected, const boost::asio::ip::tcp& protocol);

    /// Gives the connection up, open and without close_notify, for a later
    /// call, once an operation has succeeded and none is in progress;
    /// nothing more runs on the stream afterwards.
    EstablishedTls release() noexcept;

    /// Client side: closes the connection, without close_notify, and makes
    /// the stream the client side of a connection yet to be made, with the
    /// context it had (not after release()). Throws
    /// boost::system::system_error when OpenSSL cannot make one.
    void startOver();

    /// Handler: void(error_code).
    template <typename CompletionToken> auto async_handshake(CompletionToken&& token)
    {
        return start<false>(Operation::handshake, nullptr, 0, std::forward<CompletionToken>(token));
    }

    /// Handler: void(error_code, std::size_t); eof after the peer's
    /// close_notify, stream_truncated when its connection ends without one.
    template <typename MutableBufferSequence, typename CompletionToken>
    auto async_read_some(const MutableBufferSequence& buffers, CompletionToken&& token)
    {
        const auto buffer = firstNonEmpty<boost::asio::mutable_buffer>(buffers);
        return start<true>(
            Operation::read, buffer.data(), buffer.size(), std::forward<CompletionToken>(token));
    }

    /// Handler: void(error_code, std::size_t).
    template <typename ConstBufferSequence, typename CompletionToken>
    auto async_write_some(const ConstBufferSequence& buffers, CompletionToken&& token)
    {
        const auto buffer = firstNonEmpty<boost::asio::const_buffer>(buffers);
        return start<true>(Operation::write,
                           const_cast<void*>(buffer.data()),
                           buffer.size(),
                           std::forward<CompletionToken>(token));
    }

    /// Waits until application data can be read, and leaves it to be read;
    /// records of another kind that come first are taken. Handler:
    /// void(error_code); eof after the peer's close_notify.
    template <typename CompletionToken> auto async_wait_for_data(CompletionToken&& token)
    {
        return start<false>(Operation::peek, &peeked, 1, std::forward<CompletionToken>(token));
    }

    /// Sends close_notify and completes without waiting for the peer's.
    /// Handler: void(error_code). Completes at once after a failed operation,
    /// where TLS allows no orderly close.
    template <typename CompletionToken> auto async_send_close_notify(CompletionToken&& token)
    {
        return start<false>(Operation::closeNotify, nullptr, 0, std::forward<CompletionToken>(token));
    }

    /// One attempt of `operation` on [data, data + size): what the composed
    /// operations below repeat. Never waits, and never throws: the first
    /// attempt runs when the operation's handler has already been taken.
    Step attempt(Operation operation, void* data, std::size_t size) noexcept;

    /// As attempt(), and for a read or a write, more attempts for as long as
    /// each moves bytes: as much of [data, data + size) as the TLS layer
    /// takes or gives without waiting, many records in one operation. Once
    /// bytes have moved, a wait that would come next is left to the next
    /// operation, and a failure is reported with the bytes moved before it.
    Step attemptAvailable(Operation operation, void* data, std::size_t size) noexcept;

    /// Whatever ended an operation (its wait aborted, say) ends the stream.
    void markFailed() noexcept { failed = true; }
    bool hasFailed() const noexcept { return failed; }

    /// True when OpenSSL holds bytes of the peer's that it has already taken
    /// off the socket (a record, whole or in part), which no wait for the
    /// socket would report.
    bool hasBufferedInput() const;

    /// The peer's verified certificate, after the handshake.
    std::optional<tls::PeerCertificate> peerCertificate() const;
    /// After the handshake: true when it resumed an earlier session.
    bool resumedSession() const;
    SSL* nativeHandle() const { return ssl.get(); }

private:
    template <bool Transfers> struct ComposedStep;

    template <typename Buffer, typename Buffers> static Buffer firstNonEmpty(const Buffers& buffers)
    {
        const auto last = boost::asio::buffer_sequence_end(buffers);
        for (auto next = boost::asio::buffer_sequence_begin(buffers); next != last; ++next) {
            const Buffer buffer(*next);
            if (buffer.size() != 0) {
                return buffer;
            }
        }
        return Buffer();
    }

    template <bool Transfers, typename CompletionToken>
    auto start(Operation operation, void* data, std::size_t size, CompletionToken&& token);

    LoopTlsStream(boost::asio::io_context& loop, SSL_CTX* context);
    void attachToSocket();

    lowest_layer_type socket;
    std::shared_ptr<const tls::ServerContext> serverContext; // of a server's stream
    std::string configuredServerName;                        // of a client's context
    std::shared_ptr<ClientSessionCache> sessions;            // of a client's context; null: none
    SslHandle ssl;
    BIO* bio = nullptr; // owned by ssl once attached
    int attachedDescriptor = -1;
    bool failed = false;
    unsigned char peeked = 0; // what async_wait_for_data looks at, and nobody reads
};

/// One operation as an asynchronous composed operation: attempts, and waits
/// on the socket between attempts. Its handler never runs inside the
/// initiating call: an attempt that needs no wait completes through a post.
template <bool Transfers> struct LoopTlsStream::ComposedStep
{
    LoopTlsStream& stream;
    Operation operation;
    void* data;
    std::size_t size;
    enum Phase
    {
        starting,
        waiting,
        posted,
    } phase = starting;
    Step outcome{Step::failed, 0, {}};

    template <typename Self> void operator()(Self& self, const boost::system::error_code& waitError = {})
    {
        if (phase == posted) {
            return finish(self);
        }
        if (phase == waiting && waitError) {
            stream.markFailed();
            outcome = Step{Step::failed, 0, waitError};
            return finish(self);
        }
        outcome = stream.attemptAvailable(operation, data, size);
        if (outcome.kind == Step::wantRead || outcome.kind == Step::wantWrite) {
            phase = waiting;
            stream.lowest_layer().async_wait(outcome.kind == Step::wantRead ? lowest_layer_type::wait_read
                                                                            : lowest_layer_type::wait_write,
                                             std::move(self));
            return;
        }
        if (phase == starting) {
            phase = posted;
            boost::asio::post(stream.get_executor(), std::move(self));
            return;
        }
        finish(self);
    }

    template <typename Self> void finish(Self& self)
    {
        if constexpr (Transfers) {
            self.complete(outcome.error, outcome.transferred);
        } else {
            self.complete(outcome.error);
        }
    }
};

template <bool Transfers, typename CompletionToken>
auto LoopTlsStream::start(Operation operation, void* data, std::size_t size, CompletionToken&& token)
{
    using Signature = std::conditional_t<Transfers,
                                         void(boost::system::error_code, std::size_t),
                                         void(boost::system::error_code)>;
    return boost::asio::async_compose<CompletionToken, Signature>(
        ComposedStep<Transfers>{*this, operation, data, size}, token, socket);
}

} // namespace detail
} // namespace networking

#endif
