#ifndef NETWORKING_BENCH_RAWPEERS_HPP
#define NETWORKING_BENCH_RAWPEERS_HPP

// The peers that use no library: the floor every figure is compared with.

#include "Caller.hpp"
#include "ConnectionThreads.hpp"
#include "PlatoonCreateNetworkMessage.hpp"
#include "Wire.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace bench {

/// One thread, one connection at a time, blocking calls only.
class RawServer
{
public:
    /// On `port` (0: one the system chooses), shared with other servers
    /// through SO_REUSEPORT when `reusePort` is set.
    explicit RawServer(std::uint16_t port = 0, bool reusePort = false);
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;
    ~RawServer();

    std::uint16_t port() const { return listenPort; }
    std::uint64_t errors() const { return failed.load(); }

private:
    void serve();

    int listenFd = -1;
    std::uint16_t listenPort = 0;
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> failed{0};
    std::thread thread;
};

/// The blocking client: socket, connect, send, read, close.
bool rawCall(std::uint16_t port, protocol::VehicleId vehicleId);

/// rawCall to `port` as a caller of the threaded runs.
Caller rawCaller(std::uint16_t port);

/// The anchor of the byte-message section: a thread per connection, each
/// reading one frame (FramedWire: the head, then the length it announces)
/// and writing it back in one piece.
class RawFramedServer
{
public:
    RawFramedServer();

    std::uint16_t port() const { return threads.port(); }
    std::uint64_t errors() const { return threads.errors(); }
    double connectionCpuSeconds() const { return threads.connectionCpuSeconds(); }
    void resetConnectionCpu() { threads.resetConnectionCpu(); }

private:
    ConnectionThreads threads;
};

/// The blocking client of the byte-message section: socket, connect, write
/// one frame of `payloadSize` bytes (made here, once, from `seed`), read the
/// answer's head and then its payload into a buffer of the announced size,
/// check that it is the frame sent, close.
Caller rawFramedCaller(std::uint16_t port, std::size_t payloadSize, std::uint32_t seed);

/// What a raw server's kept connection carries in each exchange.
enum class KeptPayload
{
    nineBytes, // the 9-byte request and its response
    frame,     // one frame, read and written back (FramedWire)
};

/// The anchor of the kept-connection section: a thread per connection, as
/// RawFramedServer, each answering request after request on its connection
/// until the peer closes it between two. A connection may wait
/// KEPT_IDLE_SECONDS for its next request.
class RawKeptServer
{
public:
    explicit RawKeptServer(KeptPayload payload = KeptPayload::nineBytes);

    std::uint16_t port() const { return threads.port(); }
    std::uint64_t errors() const { return threads.errors(); }

private:
    ConnectionThreads threads;
};

/// The floor of a server on one event loop: one thread, epoll
/// (level-triggered), non-blocking sockets, kept connections, 9-byte
/// exchanges. Each readiness of a connection costs one read, and a request
/// complete in it one send; a response the socket does not take at once
/// waits for EPOLLOUT. On `port` (0: one the system chooses), shared with
/// other servers through SO_REUSEPORT when `reusePort` is set.
class RawEpollServer
{
public:
    explicit RawEpollServer(std::uint16_t port = 0, bool reusePort = false);
    RawEpollServer(const RawEpollServer&) = delete;
    RawEpollServer& operator=(const RawEpollServer&) = delete;
    ~RawEpollServer(); // closes the connections still open

    std::uint16_t port() const { return listenPort; }
    std::uint64_t errors() const { return failed.load(); }

    /// CPU time of the server's thread so far (its CPU-time clock), or -1.
    double cpuSeconds() const;

private:
    struct Connection
    {
        bool open = false;
        Wire request{};
        std::size_t received = 0;
        Wire response{};
        std::size_t unsent = 0; // of response, waiting for EPOLLOUT
    };

    void serve();
    void acceptAll();
    void readable(int fd);
    void writable(int fd);
    void send(int fd, Connection& connection);
    void close(int fd, bool failedExchange);

    int listenFd = -1;
    int epollFd = -1;
    int wakeFd = -1; // an eventfd that ends serve()
    std::uint16_t listenPort = 0;
    std::vector<Connection> connections; // by descriptor; the server's thread only
    std::atomic<std::uint64_t> failed{0};
    std::thread thread;
};

/// A blocking caller with one kept connection: opened at its first call and
/// again after a call that failed (which closes it), closed when the caller
/// goes. Each call writes the 9-byte request and reads the response on it.
Caller rawKeptCaller(std::uint16_t port);

/// The same for the byte-message section: each call writes one frame of
/// `payloadSize` bytes (made here, once, from `seed`) and reads its echo.
Caller rawKeptFramedCaller(std::uint16_t port, std::size_t payloadSize, std::uint32_t seed);

} // namespace bench

#endif
