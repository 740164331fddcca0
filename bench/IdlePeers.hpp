#ifndef NETWORKING_BENCH_IDLEPEERS_HPP
#define NETWORKING_BENCH_IDLEPEERS_HPP

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace bench {

/// Connections that send nothing, held open during a run: each one that the
/// server closes after its request timeout is opened again at once.
class IdlePeers
{
public:
    IdlePeers(std::uint16_t port, int count);
    IdlePeers(const IdlePeers&) = delete;
    IdlePeers& operator=(const IdlePeers&) = delete;
    ~IdlePeers();

    std::uint64_t closedByServer() const { return closed.load(); }

private:
    void watch();

    const std::uint16_t port;
    std::vector<int> fds; // touched by the watching thread only, once it runs
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> closed{0};
    std::thread thread;
};

} // namespace bench

#endif
