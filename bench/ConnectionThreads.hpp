#ifndef NETWORKING_BENCH_CONNECTIONTHREADS_HPP
#define NETWORKING_BENCH_CONNECTIONTHREADS_HPP

// The shape of the raw servers that serve connections side by side: a
// listening socket on loopback, one thread that accepts, and a thread of
// its own for every connection accepted, as a blocking server written by
// hand would be. What a connection's thread does is the server's.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace bench {

class ConnectionThreads
{
public:
    /// One connection's exchange, on its own thread: false if it failed.
    /// The descriptor is closed after it returns.
    using Serve = std::function<bool(int fd)>;

    /// Listens on a port the system chooses; throws std::runtime_error,
    /// naming `who`, if it cannot.
    ConnectionThreads(const char* who, Serve serve);
    ConnectionThreads(const ConnectionThreads&) = delete;
    ConnectionThreads& operator=(const ConnectionThreads&) = delete;
    ~ConnectionThreads(); // waits for every connection's thread

    std::uint16_t port() const { return listenPort; }
    std::uint64_t errors() const { return failed.load(); }

    /// CPU time of the connection threads that ended since the last reset
    /// (each thread's own, RUSAGE_THREAD), so the server's share of a run.
    double connectionCpuSeconds() const;
    void resetConnectionCpu();

private:
    void acceptLoop();
    void serveConnection(int fd);

    const Serve serve;
    int listenFd = -1;
    std::uint16_t listenPort = 0;
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> failed{0};

    mutable std::mutex mutex; // guards the two below
    std::condition_variable allEnded;
    int liveConnections = 0;
    double cpuSeconds = 0;

    std::thread acceptor;
};

} // namespace bench

#endif
