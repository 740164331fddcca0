#ifndef NETWORKING_DETAIL_SERVER_SERIALKEPTCONNECTION_HPP
#define NETWORKING_DETAIL_SERVER_SERIALKEPTCONNECTION_HPP

#include <networking/detail/server/ConnectionClose.hpp>
#include <networking/detail/server/KeptConnectionHost.hpp>
#include <networking/detail/server/NextRequest.hpp>
#include <networking/detail/server/WaitingConnections.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace networking {
namespace detail {

/// A kept connection of a server that serves one exchange at a time
/// (SerialServerEngine.hpp): its stream, what its exchanges share, and the
/// wait between them. The engine runs the exchanges; this waits for the
/// first byte of the next request and then hands itself to the engine
/// (KeptConnectionHost::nextRequestCame), which runs its exchange once no
/// other is in progress.
///
/// While it waits, its wait for the socket owns it and it holds the engine;
/// otherwise whoever runs its exchange owns it. `Accepted` is the engine's
/// accepted connection: its descriptor (empty once the stream has it), its
/// peer and its tally (a CountedConnection, `keptTally`).
template <typename Stream, typename Accepted, typename Peer, typename CallbacksPtr>
class SerialKeptConnection final
    : public std::enable_shared_from_this<SerialKeptConnection<Stream, Accepted, Peer, CallbacksPtr>>,
      public WaitingConnection
{
public:
    using Host = KeptConnectionHost<SerialKeptConnection>;

    SerialKeptConnection(
        Host& host, Stream&& stream, Accepted&& accepted, CallbacksPtr callbacks, unsigned long generation)
        : WaitingConnection(generation), host(host), stream(std::move(stream)), accepted(std::move(accepted)),
          callbacks(std::move(callbacks))
    {}

    // The tally counts into the engine's counters, which `owner` may be the
    // last to keep: it ends first.
    ~SerialKeptConnection()
    {
        leaveWaitingList();
        accepted.keptTally = CountedConnection();
    }

    /// A response has been written and counted, and the stream owns the
    /// descriptor: the connection waits for its next request, holding
    /// `owner`. Loop thread.
    void startWaiting(const std::shared_ptr<void>& engineOwner) noexcept
    {
        owner = engineOwner;
        try {
            host.waitingConnections().add(*this, owner);
        } catch (...) {
            closeBetweenExchanges(); // memory ran out; nothing was asked of it
            return;
        }
        awaitNextRequest();
    }

    /// Ends the connection between exchanges (or before its next request
    /// began), in order. Loop thread.
    void closeBetweenExchanges() noexcept
    {
        if (closed) {
            return;
        }
        closed = true;
        leaveWaitingList();
        boost::system::error_code ignoredError;
        socketOf(stream).cancel(ignoredError); // the wait for the next request, if any
        accepted.keptTally.closedBetweenExchanges();
        closeInOrder(stream);
        owner.reset();
    }

    /// The next request has come: the connection no longer holds the engine
    /// (whoever runs its exchange does).
    void leaveWaiting() noexcept { owner.reset(); }

    bool isClosed() const noexcept { return closed; }

    Host& host;
    Stream stream;
    Accepted accepted;
    const CallbacksPtr callbacks;
    std::optional<Peer> identified; // the same for every exchange: one handshake
    std::size_t answered = 0;

private:
    void awaitNextRequest() noexcept
    {
        if (closed) {
            return;
        }
        switch (lookForNextRequest(stream)) {
        case NextRequest::came:
            leaveWaitingList();
            host.nextRequestCame(this->shared_from_this(), owner);
            return;
        case NextRequest::peerClosed:
            closeBetweenExchanges();
            return;
        case NextRequest::notYet:
            break;
        }
        try {
            socketOf(stream).async_wait(boost::asio::ip::tcp::socket::wait_read,
                                        [self = this->shared_from_this()](const boost::system::error_code&) {
                                            self->awaitNextRequest();
                                        });
        } catch (...) {
            closeBetweenExchanges();
        }
    }

    void closeWhileWaiting() noexcept override { closeBetweenExchanges(); }

    std::shared_ptr<void> owner; // while it waits: the engine
    bool closed = false;
};

} // namespace detail
} // namespace networking

#endif
