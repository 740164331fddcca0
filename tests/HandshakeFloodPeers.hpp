#ifndef NETWORKING_TESTS_HANDSHAKEFLOODPEERS_HPP
#define NETWORKING_TESTS_HANDSHAKEFLOODPEERS_HPP

// Hostile peers of a TLS server, held open all along: each connects to the
// server on loopback and stalls its handshake, and is connected again as soon
// as the server drops it. Three kinds, in turn: one that sends nothing, one
// that sends a TLS record header and then nothing, and one that sends a real
// ClientHello a byte at a time. One thread drives them all. Header only and
// on POSIX and OpenSSL alone, so that the benchmark can use it too.

#include "ClientHelloBytes.hpp"
#include "TestSupport.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace testsupport {

enum class FloodKind
{
    silent,       // connects and sends nothing
    recordHeader, // the 5-byte header of the hello's record, then nothing
    slowHello,    // the whole hello, one byte per trickle interval
};
constexpr std::size_t FLOOD_KINDS = 3;

inline const char* nameOf(FloodKind kind)
{
    switch (kind) {
    case FloodKind::silent:
        return "silent";
    case FloodKind::recordHeader:
        return "record header";
    case FloodKind::slowHello:
        return "slow hello";
    }
    return "?";
}

/// What the peers of one kind saw of the server.
struct FloodKindFigures
{
    long connections = 0;    // made, each one an accepted connection at the server in the end
    long dropped = 0;        // closed by the server while the peer held it
    long bytesSent = 0;      // over all connections
    double shortestHold = 0; // seconds from connect to the server's close, among the dropped
    double longestHold = 0;
};

class HandshakeFlood
{
public:
    /// Starts `peers` peers against 127.0.0.1:`port`, the kinds in turn.
    HandshakeFlood(uint16_t port,
                   std::size_t peers,
                   std::chrono::milliseconds trickle = std::chrono::seconds(1))
        : port(port), trickle(trickle), hello(clientHelloBytes()), slots(peers)
    {
        for (std::size_t i = 0; i < slots.size(); ++i) {
            slots[i].kind = static_cast<FloodKind>(i % FLOOD_KINDS);
        }
        thread = std::thread([this] {
            run();
        });
    }

    ~HandshakeFlood() { stop(); }

    HandshakeFlood(const HandshakeFlood&) = delete;
    HandshakeFlood& operator=(const HandshakeFlood&) = delete;

    /// Ends the flood: every connection still held is closed.
    void stop()
    {
        stopping = true;
        if (thread.joinable()) {
            thread.join();
        }
        for (auto& slot : slots) {
            slot.connection.reset();
        }
    }

    FloodKindFigures figures(FloodKind kind) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return byKind[static_cast<std::size_t>(kind)];
    }

    long connections() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        long total = 0;
        for (const auto& figures : byKind) {
            total += figures.connections;
        }
        return total;
    }

private:
    struct Slot
    {
        FloodKind kind = FloodKind::silent;
        Fd connection;
        Clock::time_point connectedAt;
        Clock::time_point nextByteAt;
        std::size_t sent = 0;
    };

    void run()
    {
        for (auto& slot : slots) {
            connect(slot);
        }
        std::vector<pollfd> ready(slots.size());
        while (!stopping) {
            for (std::size_t i = 0; i < slots.size(); ++i) {
                ready[i] = pollfd{slots[i].connection.get(), POLLIN, 0};
            }
            ::poll(ready.data(), ready.size(), 10);
            for (std::size_t i = 0; i < slots.size(); ++i) {
                if (ready[i].revents != 0 && closedByServer(slots[i])) {
                    dropped(slots[i]);
                    connect(slots[i]);
                }
                trickleOn(slots[i]);
            }
        }
    }

    // The server sends nothing before it has the whole hello: whatever comes
    // is read away; the end of the stream, or a reset, is the server's drop.
    static bool closedByServer(Slot& slot)
    {
        unsigned char bytes[512];
        const auto n = ::recv(slot.connection.get(), bytes, sizeof bytes, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }

    void connect(Slot& slot)
    {
        slot.connection = rawConnect(port);
        slot.connectedAt = Clock::now();
        slot.sent = 0;
        if (slot.kind == FloodKind::recordHeader) {
            send(slot, 5);
        } else if (slot.kind == FloodKind::slowHello) {
            send(slot, 1);
            slot.nextByteAt = slot.connectedAt + trickle;
        }
        std::lock_guard<std::mutex> lock(mutex);
        ++byKind[static_cast<std::size_t>(slot.kind)].connections;
    }

    void trickleOn(Slot& slot)
    {
        if (slot.kind != FloodKind::slowHello || slot.sent >= hello.size() ||
            Clock::now() < slot.nextByteAt) {
            return;
        }
        send(slot, 1);
        slot.nextByteAt += trickle;
    }

    // A send that fails is the server's drop, seen at the next poll.
    void send(Slot& slot, std::size_t count)
    {
        const auto n =
            ::send(slot.connection.get(), hello.data() + slot.sent, count, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            slot.sent += static_cast<std::size_t>(n);
            std::lock_guard<std::mutex> lock(mutex);
            byKind[static_cast<std::size_t>(slot.kind)].bytesSent += n;
        }
    }

    void dropped(const Slot& slot)
    {
        const double held = secondsSince(slot.connectedAt);
        std::lock_guard<std::mutex> lock(mutex);
        auto& figures = byKind[static_cast<std::size_t>(slot.kind)];
        figures.shortestHold = figures.dropped == 0 ? held : std::min(figures.shortestHold, held);
        figures.longestHold = std::max(figures.longestHold, held);
        ++figures.dropped;
    }

    const uint16_t port;
    const std::chrono::milliseconds trickle;
    const std::vector<unsigned char> hello;
    std::vector<Slot> slots; // only on the flood's thread until it has ended
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    std::array<FloodKindFigures, FLOOD_KINDS> byKind{};
    std::thread thread;
};

} // namespace testsupport

#endif
