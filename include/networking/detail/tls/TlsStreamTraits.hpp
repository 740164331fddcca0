#ifndef NETWORKING_DETAIL_TLS_TLSSTREAMTRAITS_HPP
#define NETWORKING_DETAIL_TLS_TLSSTREAMTRAITS_HPP

// What a server's exchange (StreamTraits.hpp) and a client's blocking call on
// the loop thread need of the loop's TLS stream: the handshake, the
// close_notify after the response, the peer's certificate, and each step
// waited for on the loop thread within a timeout or until a deadline.

#include <networking/Networking.hpp>
#include <networking/Tls.hpp>
#include <networking/Utils.hpp>
#include <networking/detail/io/StreamTraits.hpp>
#include <networking/detail/tls/CurrentServerContext.hpp>
#include <networking/detail/tls/DrainUntilPeerCloses.hpp>
#include <networking/detail/tls/LoopTlsStream.hpp>
#include <networking/detail/tls/PeerIdentity.hpp>
#include <networking/detail/tls/TlsError.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace networking {
namespace detail {

/// Runs `step` (a timed operation on `stream`) and passes on what it returns.
/// A failure of the connection is thrown as tlsFailure makes it, naming
/// `operation`, as the caller-thread engine throws it; running out of time
/// (operation_aborted) and a stopped loop (would_block) pass unchanged, and
/// so does anything that is not a system_error.
template <typename Step> auto namingTlsFailure(const LoopTlsStream& stream, const char* operation, Step step)
{
    try {
        return step();
    } catch (const boost::system::system_error& error) {
        if (error.code() == boost::asio::error::operation_aborted ||
            error.code() == boost::asio::error::would_block) {
            throw;
        }
        throw tlsFailure(stream.nativeHandle(), error.code(), operation);
    }
}

/// Runs `start(stream, handler)` (an asynchronous TLS step) on the loop
/// thread, within `limit` (a timeout, or a deadline on the monotonic clock),
/// with nested waits. Throws as the timed operations do: operation_aborted
/// when the time runs out (the stream then closed), a TLS failure as
/// namingTlsFailure says.
template <typename Limit, typename Start>
void tlsStepWithin(Networking& net, LoopTlsStream& stream, const Limit& limit, const char* operation, Start start)
{
    namingTlsFailure(stream, operation, [&] {
        utils::detail::timedOperation(net, start, stream, limit);
    });
}

template <> struct NeedsHandshake<LoopTlsStream> : std::true_type
{};

/// The server's handshake. A failed one completes at once; its socket goes
/// to a drain of its own (DrainUntilPeerCloses.hpp), half-closed, so that
/// the alert reaches the peer while the server goes on with the next
/// exchange. The stream is left closed.
template <> struct ServerHandshake<LoopTlsStream>
{
    static constexpr const char* STEP = "TLS handshake";

    template <typename Handler> static void async(LoopTlsStream& stream, Handler handler)
    {
        stream.async_handshake(
            [&stream, handler = std::move(handler)](const boost::system::error_code& error) mutable {
                if (error) {
                    drainUntilPeerCloses(std::move(stream.lowest_layer()));
                }
                handler(error);
            });
    }

    static void
    within(Networking& net, LoopTlsStream& stream, const boost::posix_time::time_duration& timeout)
    {
        tlsStepWithin(net, stream, timeout, STEP, [](LoopTlsStream& tlsStream, auto handler) {
            async(tlsStream, std::move(handler));
        });
    }

    /// The exception of a failed handshake, as the blocking form throws it.
    static boost::system::system_error failure(const LoopTlsStream& stream,
                                               const boost::system::error_code& error)
    {
        if (error == boost::asio::error::operation_aborted) {
            return boost::system::system_error(error);
        }
        return tlsFailure(stream.nativeHandle(), error, STEP);
    }
};

/// close_notify after the response; the peer's is not waited for.
template <> struct ServerClosing<LoopTlsStream>
{
    static constexpr const char* STEP = "TLS close_notify";

    template <typename Handler> static void async(LoopTlsStream& stream, Handler handler)
    {
        stream.async_send_close_notify(std::move(handler));
    }

    static void
    within(Networking& net, LoopTlsStream& stream, const boost::posix_time::time_duration& timeout)
    {
        tlsStepWithin(net, stream, timeout, STEP, [](LoopTlsStream& tlsStream, auto handler) {
            async(tlsStream, std::move(handler));
        });
    }

    static bool now(LoopTlsStream& stream) noexcept
    {
        const auto sent = stream.attempt(LoopTlsStream::Operation::closeNotify, nullptr, 0);
        return sent.kind != LoopTlsStream::Step::wantWrite;
    }
};

/// The first byte of a kept connection's next request, looked at with
/// SSL_peek: a record that is no application data (the peer's close_notify
/// among them) is taken, the request's bytes are left to the read. A failure
/// or a time-out is the request's, with the codes and texts of a read.
template <> struct ServerNextRequest<LoopTlsStream>
{
    static bool hasBufferedInput(const LoopTlsStream& stream) { return stream.hasBufferedInput(); }

    template <typename Handler> static void async(LoopTlsStream& stream, Handler handler)
    {
        stream.async_wait_for_data(std::move(handler));
    }

    static void
    within(Networking& net, LoopTlsStream& stream, const boost::posix_time::time_duration& timeout)
    {
        utils::detail::timedOperation(
            net,
            [](LoopTlsStream& tlsStream, auto handler) {
                async(tlsStream, std::move(handler));
            },
            stream,
            timeout);
    }
};

/// Each connection is made with the server's context of the moment.
template <> struct ServerStreamFactory<LoopTlsStream>
{
    std::shared_ptr<const CurrentServerContext> context;

    LoopTlsStream operator()(boost::asio::io_context& loop) const { return LoopTlsStream(loop, context->get()); }
};

template <> struct ClientStreamFactory<LoopTlsStream>
{
    std::shared_ptr<const tls::ClientContext> context;

    LoopTlsStream operator()(boost::asio::io_context& loop) const { return LoopTlsStream(loop, *context); }
};

template <> struct ClientHandshake<LoopTlsStream>
{
    static boost::system::error_code prepare(LoopTlsStream& stream, const std::string& host) noexcept
    {
        try {
            stream.checkServer(host);
        } catch (const boost::system::system_error& refused) {
            return refused.code();
        } catch (...) { // nothing else fails there but an allocation
            return boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
        }
        return {};
    }

    template <typename Handler> static void async(LoopTlsStream& stream, Handler&& handler)
    {
        stream.async_handshake(std::forward<Handler>(handler));
    }

    template <typename Limit>
    static void within(Networking& net, LoopTlsStream& stream, const std::string& host, const Limit& limit)
    {
        stream.checkServer(host);
        tlsStepWithin(net, stream, limit, "TLS handshake", [](LoopTlsStream& tlsStream, auto handler) {
            async(tlsStream, std::move(handler));
        });
    }

    // A close_notify the socket cannot take at once is left out: the
    // response is in, and nobody waits for it.
    static void closeNow(LoopTlsStream& stream) noexcept
    {
        try {
            stream.attempt(LoopTlsStream::Operation::closeNotify, nullptr, 0);
        } catch (...) {
        }
    }
};

template <> struct PeerCertificateOf<LoopTlsStream>
{
    static std::optional<tls::PeerCertificate> get(const LoopTlsStream& stream)
    {
        return stream.peerCertificate();
    }
};

template <> struct ResumedSessionOf<LoopTlsStream>
{
    static bool get(const LoopTlsStream& stream) { return stream.resumedSession(); }
};

} // namespace detail
} // namespace networking

#endif
