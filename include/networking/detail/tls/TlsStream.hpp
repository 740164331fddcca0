#ifndef NETWORKING_DETAIL_TLS_TLSSTREAM_HPP
#define NETWORKING_DETAIL_TLS_TLSSTREAM_HPP

#include <networking/Networking.hpp>
#include <networking/Tls.hpp>
#include <networking/detail/io/CallerThreadStream.hpp>
#include <networking/detail/io/PlainSocket.hpp>
#include <networking/detail/io/ReadinessWait.hpp>
#include <networking/detail/tls/CallerThreadTls.hpp>
#include <networking/detail/tls/EstablishedTls.hpp>

#include <memory>
#include <optional>
#include <string>

namespace networking {
namespace detail {

/// The client side of TLS on a descriptor that no loop watches: connects as
/// PlainStream does, then handshakes (CallerThreadTls), every wait going
/// through the caller's ReadinessWait. Closing sends close_notify first,
/// unless a step has failed or run out of time. Like PlainStream it counts
/// as waiting on `net` for as long as it lives.
class TlsStream final : public CallerThreadStream
{
public:
    /// `host`: the host given to the call, which the server's certificate
    /// must carry unless the context names the server; empty for a call to
    /// resolved endpoints, where it is the address connected to. Not on
    /// `net`'s loop thread (std::logic_error there).
    TlsStream(Networking& net, std::shared_ptr<const tls::ClientContext> context, std::string host);
    ~TlsStream() override;

    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    void connect(const Endpoint* begin, const Endpoint* end, SteadyClock::time_point deadline) override;
    void handshake(SteadyClock::time_point deadline) override;
    void writeAll(const void* data, std::size_t size, SteadyClock::time_point deadline) override;
    void readAll(void* data, std::size_t size, SteadyClock::time_point deadline) override;
    void readAllCounting(void* data,
                         std::size_t size,
                         SteadyClock::time_point deadline,
                         std::size_t& received) override;
    void close() noexcept override;

    /// Goes on with `connected`, a connection an earlier call kept, in place
    /// of any connection of its own: no connect, no handshake.
    void adopt(EstablishedTls connected);

    /// Gives the connection up, open and without close_notify, for a later
    /// call; closed afterwards. Only after a step that succeeded.
    EstablishedTls release() noexcept;

private:
    /// Runs one step of the engine until `deadline`; a time-out or a stopped
    /// loop closes the socket, as PlainStream's do.
    template <typename Step> void run(SteadyClock::time_point deadline, Step step);
    std::string nameToCheck() const;
    CallerThreadTls::WaitReady waitForStep();

    const std::shared_ptr<const tls::ClientContext> context;
    const std::string host;
    ReadinessWait waiting;
    PlainSocket socket;
    std::optional<CallerThreadTls> engine;
    SteadyClock::time_point stepDeadline; // of the step in progress, for the engine's waits
};

} // namespace detail
} // namespace networking

#endif
