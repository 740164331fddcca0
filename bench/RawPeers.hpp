#ifndef NETWORKING_BENCH_RAWPEERS_HPP
#define NETWORKING_BENCH_RAWPEERS_HPP

// The peers that use no library: the floor every figure is compared with.

#include "Caller.hpp"
#include "PlatoonCreateNetworkMessage.hpp"

#include <atomic>
#include <cstdint>
#include <thread>

namespace bench {

/// Serves one accepted connection: reads a request, writes its answer.
/// False if either side of it failed.
bool answerOne(int fd);

/// One thread, one connection at a time, blocking calls only.
class RawServer
{
public:
    RawServer();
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
