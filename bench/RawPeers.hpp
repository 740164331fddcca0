#ifndef NETWORKING_BENCH_RAWPEERS_HPP
#define NETWORKING_BENCH_RAWPEERS_HPP

// The peers that use no library: the floor every figure is compared with.

#include "Caller.hpp"
#include "ConnectionThreads.hpp"
#include "PlatoonCreateNetworkMessage.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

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

} // namespace bench

#endif
