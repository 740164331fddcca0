#ifndef NETWORKING_TESTS_TESTSUPPORT_HPP
#define NETWORKING_TESTS_TESTSUPPORT_HPP

// Raw POSIX loopback peers for the tests: listeners that never accept or
// whose accept queue is full, and clients that send, stall or reset.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

/// Whether an exception's `what` reads `expected`, to which Boost 1.79 and
/// newer add the code itself (" [system:125]", with a source location in
/// some builds).
inline bool whatReads(const std::string& what, const std::string& expected)
{
    return what == expected || (what.rfind(expected + " [", 0) == 0 && what.back() == ']');
}

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

/// Polls `condition` until it holds or `limit` has passed; returns its last value.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) {
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

/// An owned file descriptor.
class Fd
{
public:
    Fd() = default;
    explicit Fd(int fd) : fd(fd) {}
    Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept
    {
        reset();
        fd = std::exchange(other.fd, -1);
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd; }
    bool valid() const { return fd >= 0; }
    void reset()
    {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }

private:
    int fd = -1;
};

inline sockaddr_in loopback(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

inline void check(bool ok, const char* what)
{
    if (!ok) {
        throw std::runtime_error(std::string(what) + " failed");
    }
}

inline uint16_t portOf(const sockaddr_in& address)
{
    return ntohs(address.sin_port);
}

/// The local port of a socket.
inline uint16_t localPort(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return portOf(address);
}

/// True while this process holds the server's end of the connection from
/// `peerPort` to `serverPort`: from the server's accept() until it closes it.
inline bool acceptedByServer(uint16_t serverPort, uint16_t peerPort)
{
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in local{};
        sockaddr_in remote{};
        socklen_t localLength = sizeof local;
        socklen_t remoteLength = sizeof remote;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 &&
            local.sin_family == AF_INET && portOf(local) == serverPort &&
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLength) == 0 &&
            portOf(remote) == peerPort) {
            return true;
        }
    }
    return false;
}

/// A listening socket on 127.0.0.1 and a port the system chose.
class RawListener
{
public:
    explicit RawListener(int backlog = 16) : socket(::socket(AF_INET, SOCK_STREAM, 0))
    {
        check(socket.valid(), "socket");
        auto address = loopback(0);
        check(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
        check(::listen(socket.get(), backlog) == 0, "listen");
        socklen_t length = sizeof address;
        check(::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0,
              "getsockname");
        boundPort = ntohs(address.sin_port);
    }

    uint16_t port() const { return boundPort; }
    int fd() const { return socket.get(); }

    /// Waits up to `limit` for a connection; an invalid Fd when none came.
    Fd accept(std::chrono::milliseconds limit = std::chrono::seconds(10)) const
    {
        pollfd ready{socket.get(), POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) {
            return Fd();
        }
        return Fd(::accept(socket.get(), nullptr, nullptr));
    }

private:
    Fd socket;
    uint16_t boundPort = 0;
};

/// A loopback port that is bound but not listening, so a connect is refused;
/// holding the socket keeps anyone else from taking the port meanwhile.
class RefusingPort
{
public:
    RefusingPort() : socket(::socket(AF_INET, SOCK_STREAM, 0))
    {
        check(socket.valid(), "socket");
        auto address = loopback(0);
        check(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
        socklen_t length = sizeof address;
        check(::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0,
              "getsockname");
        boundPort = ntohs(address.sin_port);
    }

    uint16_t port() const { return boundPort; }
    /// The bound socket, for a test that makes it listen later.
    int descriptor() const { return socket.get(); }

private:
    Fd socket;
    uint16_t boundPort = 0;
};

/// Connects a blocking client socket to 127.0.0.1:`port`; throws on failure.
inline Fd rawConnect(uint16_t port)
{
    Fd socket(::socket(AF_INET, SOCK_STREAM, 0));
    check(socket.valid(), "socket");
    auto address = loopback(port);
    check(::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "connect");
    return socket;
}

/// A loopback listener that never accepts and whose accept queue is full,
/// so a further connect never completes its handshake.
class FullListener
{
public:
    FullListener() : listener(0)
    {
        // With backlog 0 the queue holds one connection; a few more make sure.
        for (int i = 0; i < 4; ++i) {
            Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
            auto address = loopback(listener.port());
            ::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
            fillers.push_back(std::move(client));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    uint16_t port() const { return listener.port(); }

private:
    RawListener listener;
    std::vector<Fd> fillers;
};

inline void sendAll(int fd, const std::vector<unsigned char>& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        check(n > 0, "send");
        sent += static_cast<std::size_t>(n);
    }
}

/// Reads until `count` bytes, end of file, an error or `limit`.
inline std::vector<unsigned char>
receiveUpTo(int fd, std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    std::vector<unsigned char> bytes;
    const auto deadline = Clock::now() + limit;
    while (bytes.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1) {
            break;
        }
        unsigned char chunk[256];
        const auto n = ::recv(fd, chunk, std::min(sizeof chunk, count - bytes.size()), 0);
        if (n <= 0) {
            break;
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
}

/// True when the peer closed the connection (end of file or reset) within `limit`.
inline bool peerClosed(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) {
        return false;
    }
    unsigned char byte;
    return ::recv(fd, &byte, 1, MSG_PEEK) <= 0;
}

/// Closes with linger 0, so the peer sees a reset instead of an orderly close.
inline void resetConnection(Fd& socket)
{
    linger option{1, 0};
    ::setsockopt(socket.get(), SOL_SOCKET, SO_LINGER, &option, sizeof option);
    socket.reset();
}

} // namespace testsupport

#endif
