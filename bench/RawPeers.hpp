#ifndef NETWORKING_BENCH_RAWPEERS_HPP
#define NETWORKING_BENCH_RAWPEERS_HPP

// The peers that use no library: the floor every figure is compared with.

#include "Caller.hpp"
#include "PlatoonCreateNetworkMessage.hpp"

#include <atomic>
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

} // namespace bench

#endif
