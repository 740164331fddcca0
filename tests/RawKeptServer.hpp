#ifndef NETWORKING_TESTS_RAWKEPTSERVER_HPP
#define NETWORKING_TESTS_RAWKEPTSERVER_HPP

// A raw server that keeps its connections, for the client's kept-connection
// tests: POSIX sockets, a thread per connection, plaintext or TLS (the
// caller-thread engine on the accepted descriptor). It answers request after
// request on each connection and ends one the way a server that keeps
// connections must: between exchanges and in order (over TLS a close_notify,
// then a FIN, then it reads and discards until the peer closes or a quarter
// of a second passes), never taking a request that arrives after it decided
// to close; and a connection whose exchange failed with a reset. What it does
// besides (close when a request arrives, reset, cut a response short, send
// bytes nobody asked for) is what a test asks of it, one case each.

#include "PlatoonCreateNetworkMessage.hpp"
#include "TestSupport.hpp"
#include "TlsServiceSupport.hpp"

#include <networking/Tls.hpp>
#include <networking/detail/tls/CallerThreadTls.hpp>

#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace testsupport {

/// What the server does on each of its connections. An exchange count N
/// means "once N exchanges of the connection are done"; 0 never.
struct KeptPeerBehaviour
{
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(30); // then it closes in order
    std::size_t exchangesPerConnection = 0;                           // then it closes in order
    std::uint32_t refusedVehicle = std::numeric_limits<std::uint32_t>::max(); // its request: a reset, unanswered
    std::size_t straysAfter = 0;         // three bytes nobody asked for follow that response
    std::size_t closeOnNextRequest = 0;  // the next request's first bytes make it close in order, unread
    std::size_t resetOnNextRequest = 0;  // the next request's first bytes make it reset, unread
    std::size_t cutNextResponse = 0;     // the next response stops after its first byte, then an orderly close
};

/// What the server saw, all connections together.
struct KeptPeerCounts
{
    std::size_t accepted = 0;
    std::size_t requests = 0;     // requests read whole: each one "ran" once
    std::size_t answered = 0;     // responses written whole
    std::size_t closedInOrder = 0; // connections the server ended between exchanges
    std::size_t peerClosed = 0;   // connections the client ended while they waited
    std::size_t resets = 0;       // connections the server reset
};

class KeptConnectionServer
{
public:
    using Message = protocol::PlatoonCreateNetworkMessage;

    /// TLS when `context` is set.
    explicit KeptConnectionServer(KeptPeerBehaviour behaviour,
                                  std::shared_ptr<const networking::tls::ServerContext> context = nullptr)
        : behaviour(behaviour), context(std::move(context)), acceptor([this] { acceptAll(); })
    {}

    ~KeptConnectionServer()
    {
        stopping = true;
        acceptor.join();
        std::vector<std::thread> running;
        {
            std::lock_guard<std::mutex> lock(mutex);
            running.swap(connections);
        }
        for (auto& connection : running) {
            connection.join();
        }
    }

    KeptConnectionServer(const KeptConnectionServer&) = delete;
    KeptConnectionServer& operator=(const KeptConnectionServer&) = delete;

    std::uint16_t port() const { return listener.port(); }

    KeptPeerCounts counts() const
    {
        KeptPeerCounts seen;
        seen.accepted = accepted.load();
        seen.requests = requests.load();
        seen.answered = answered.load();
        seen.closedInOrder = closedInOrder.load();
        seen.peerClosed = peerClosed.load();
        seen.resets = resets.load();
        return seen;
    }

    /// Connections open now, between accept and close.
    std::size_t open() const { return openNow.load(); }

private:
    static constexpr std::chrono::milliseconds SLICE{10};
    static constexpr std::chrono::seconds STEP_LIMIT{5};
    static constexpr std::chrono::milliseconds DRAIN_LIMIT{250};

    /// One accepted connection: plaintext on its descriptor, or TLS on it.
    class Channel
    {
    public:
        Channel(Fd socket, const networking::tls::ServerContext* context) : socket(std::move(socket))
        {
            // Bytes written one after another go out at once, not after the
            // peer's delayed acknowledgement.
            const int noDelay = 1;
            ::setsockopt(this->socket.get(), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
            makeNonBlocking(this->socket.get());
            if (context) {
                tls.emplace(networking::detail::CallerThreadTls::server(
                    *context, this->socket.get(), [](int fd, short events) {
                        waitFor(fd, events, STEP_LIMIT);
                    }));
                tls->handshake();
            }
        }

        int fd() const { return socket.get(); }

        /// True once the first byte of a request (or the peer's close) is
        /// there; false after `idle`, or as soon as `stop` is set.
        bool waitForRequest(std::chrono::milliseconds idle, const std::atomic<bool>& stop)
        {
            if (tls && SSL_has_pending(tls->nativeHandle()) == 1) {
                return true;
            }
            const auto deadline = Clock::now() + idle;
            while (!stop) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                if (left.count() <= 0) {
                    return false;
                }
                pollfd entry{socket.get(), POLLIN, 0};
                if (::poll(&entry, 1, static_cast<int>(std::min(left, SLICE).count())) > 0) {
                    return true;
                }
            }
            return false;
        }

        /// Reads `size` bytes; how many came when the peer ended first or
        /// anything failed.
        std::size_t read(unsigned char* data, std::size_t size)
        {
            std::size_t received = 0;
            try {
                if (tls) {
                    tls->readAll(data, size, received);
                    return received;
                }
                while (received < size) {
                    const auto n = ::recv(socket.get(), data + received, size - received, 0);
                    if (n > 0) {
                        received += static_cast<std::size_t>(n);
                    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                        break;
                    } else {
                        waitFor(socket.get(), POLLIN, STEP_LIMIT);
                    }
                }
            } catch (const std::exception&) {
            }
            return received;
        }

        bool write(const unsigned char* data, std::size_t size)
        {
            try {
                if (tls) {
                    tls->writeAll(data, size);
                    return true;
                }
                for (std::size_t sent = 0; sent < size;) {
                    const auto n = ::send(socket.get(), data + sent, size - sent, MSG_NOSIGNAL);
                    if (n > 0) {
                        sent += static_cast<std::size_t>(n);
                    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                        waitFor(socket.get(), POLLOUT, STEP_LIMIT);
                    } else {
                        return false;
                    }
                }
                return true;
            } catch (const std::exception&) {
                return false;
            }
        }

        /// The orderly end: close_notify over TLS, a FIN, then whatever comes
        /// is read and thrown away until the peer closes or the drain limit.
        void closeInOrder()
        {
            if (tls) {
                try {
                    tls->sendCloseNotify();
                } catch (const std::exception&) {
                }
            }
            ::shutdown(socket.get(), SHUT_WR);
            const auto deadline = Clock::now() + DRAIN_LIMIT;
            for (;;) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                pollfd entry{socket.get(), POLLIN, 0};
                if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
                    break;
                }
                unsigned char discarded[512];
                const auto n = ::recv(socket.get(), discarded, sizeof discarded, 0);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    break;
                }
            }
            socket.reset();
        }

        void reset()
        {
            tls.reset();
            resetConnection(socket);
        }

    private:
        static void waitFor(int fd, short events, std::chrono::milliseconds limit)
        {
            pollfd entry{fd, events, 0};
            if (::poll(&entry, 1, static_cast<int>(limit.count())) <= 0) {
                throw std::runtime_error("test server: no progress");
            }
        }

        static void makeNonBlocking(int fd)
        {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        }

        Fd socket;
        std::optional<networking::detail::CallerThreadTls> tls;
    };

    void acceptAll()
    {
        while (!stopping) {
            Fd connection = listener.accept(SLICE);
            if (!connection.valid()) {
                continue;
            }
            ++accepted;
            ++openNow;
            std::lock_guard<std::mutex> lock(mutex);
            connections.emplace_back([this, socket = std::make_shared<Fd>(std::move(connection))]() mutable {
                serve(std::move(*socket));
                --openNow;
            });
        }
    }

    void serve(Fd socket)
    {
        std::optional<Channel> channel;
        try {
            channel.emplace(std::move(socket), context.get());
        } catch (const std::exception&) {
            return; // a failed handshake
        }
        for (std::size_t exchanges = 0;; ++exchanges) {
            // The idle timeout runs between exchanges; a new connection's
            // first request has the whole step limit, as a request would.
            const auto waitLimit = exchanges == 0 ? std::chrono::milliseconds(STEP_LIMIT) : behaviour.idleTimeout;
            if (!channel->waitForRequest(waitLimit, stopping)) {
                channel->closeInOrder();
                ++closedInOrder;
                return;
            }
            if (behaviour.closeOnNextRequest != 0 && exchanges == behaviour.closeOnNextRequest) {
                channel->closeInOrder();
                ++closedInOrder;
                return;
            }
            if (behaviour.resetOnNextRequest != 0 && exchanges == behaviour.resetOnNextRequest) {
                channel->reset();
                ++resets;
                return;
            }
            auto buffer = Message::emptyBuffer();
            const auto received = channel->read(buffer.data(), buffer.size());
            if (received == 0) {
                ++peerClosed;
                return;
            }
            if (received < buffer.size()) {
                channel->reset();
                ++resets;
                return;
            }
            ++requests;
            const Message request(buffer);
            if (request.getVehicleId() == behaviour.refusedVehicle) {
                channel->reset();
                ++resets;
                return;
            }
            const auto response = answerFor(request).data();
            if (behaviour.cutNextResponse != 0 && exchanges == behaviour.cutNextResponse) {
                channel->write(response.data(), 1);
                channel->closeInOrder();
                ++closedInOrder;
                return;
            }
            if (!channel->write(response.data(), response.size())) {
                channel->reset();
                ++resets;
                return;
            }
            ++answered;
            if (behaviour.straysAfter != 0 && exchanges + 1 == behaviour.straysAfter) {
                const unsigned char strays[3] = {0xde, 0xad, 0x01};
                channel->write(strays, sizeof strays);
            }
            if (behaviour.exchangesPerConnection != 0 && exchanges + 1 == behaviour.exchangesPerConnection) {
                channel->closeInOrder();
                ++closedInOrder;
                return;
            }
        }
    }

    const KeptPeerBehaviour behaviour;
    const std::shared_ptr<const networking::tls::ServerContext> context;
    RawListener listener;
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> accepted{0};
    std::atomic<std::size_t> requests{0};
    std::atomic<std::size_t> answered{0};
    std::atomic<std::size_t> closedInOrder{0};
    std::atomic<std::size_t> peerClosed{0};
    std::atomic<std::size_t> resets{0};
    std::atomic<std::size_t> openNow{0};
    std::mutex mutex;
    std::vector<std::thread> connections;
    std::thread acceptor; // last: it starts once everything else is there
};

} // namespace testsupport

#endif
