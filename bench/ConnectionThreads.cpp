/*
 * Accepts loopback connections on one thread and hands each to a detached thread that runs the
 * serve callback, closes the descriptor and adds its CPU time to a shared total. Detached threads
 * cannot be joined, so a live count under the mutex tells the destructor when the last one is
 * done. Failed exchanges, accepts and thread starts share one atomic count.
 */
#include "ConnectionThreads.hpp"

#include "Measurement.hpp"
#include "PosixSockets.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

namespace bench {

ConnectionThreads::ConnectionThreads(const char* who, Serve serve)
    : serve(std::move(serve)), listenFd(listenLoopback(0, false, who))
{
    // The destructor does not run for a constructor that throws, so the socket is closed here.
    try {
        listenPort = localPort(listenFd);
        acceptor = std::thread([this] {
            acceptLoop();
        });
    } catch (...) {
        ::close(listenFd);
        throw;
    }
}

ConnectionThreads::~ConnectionThreads()
{
    stopping = true;
    ::shutdown(listenFd, SHUT_RDWR); // wakes the blocked accept
    acceptor.join();
    ::close(listenFd);
    // With the acceptor joined nothing adds to the count any more, so it can only fall to 0.
    std::unique_lock<std::mutex> lock(mutex);
    allEnded.wait(lock, [this] {
        return liveConnections == 0;
    });
}

double ConnectionThreads::connectionCpuSeconds() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return cpuSeconds;
}

void ConnectionThreads::resetConnectionCpu()
{
    std::lock_guard<std::mutex> lock(mutex);
    cpuSeconds = 0;
}

void ConnectionThreads::acceptLoop()
{
    while (!stopping) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping) {
                return;
            }
            if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
                ++failed;
            }
            continue;
        }
        {
            // Counted before the thread starts, so that its own decrement cannot come first.
            std::lock_guard<std::mutex> lock(mutex);
            ++liveConnections;
        }
        try {
            std::thread([this, fd] {
                serveConnection(fd);
            }).detach(); // the destructor waits for liveConnections to reach 0
        } catch (const std::system_error&) {
            ::close(fd);
            ++failed;
            std::lock_guard<std::mutex> lock(mutex);
            --liveConnections;
        }
    }
}

void ConnectionThreads::serveConnection(int fd)
{
    bool ok = false;
    try {
        ok = serve(fd);
    } catch (const std::exception&) {
        // a buffer it could not have: that connection fails, not the process
    }
    ::close(fd);
    if (!ok) {
        ++failed;
    }
    // Read on this thread, since the figure covers the calling thread only.
    const double used = threadCpuSeconds();
    std::lock_guard<std::mutex> lock(mutex);
    cpuSeconds += used;
    --liveConnections;
    allEnded.notify_all(); // under the lock: the server may be gone once it is released
}

} // namespace bench
