#include "RawPeers.hpp"

#include "FramedWire.hpp"
#include "PosixSockets.hpp"
#include "Wire.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace bench {
namespace {

/// Serves one accepted connection: reads a request, writes its answer.
/// False if either side of it failed.
bool answerOne(int fd)
{
    Wire request{};
    if (!readFull(fd, request.data(), request.size())) {
        return false;
    }
    const Wire response = rawResponse(request);
    return writeFull(fd, response.data(), response.size());
}

/// readFull on one socket, as readFrame takes it.
auto socketReader(int fd)
{
    return [fd](unsigned char* data, std::size_t size) {
        return readFull(fd, data, size);
    };
}

bool echoFrame(int fd)
{
    Frame frame;
    return readFrame(socketReader(fd), frame) && writeFull(fd, frame.bytes.get(), frame.size);
}

/// Request after request on one kept connection, until the peer closes it
/// between two.
bool answerKept(int fd)
{
    if (!keepWaiting(fd)) {
        return false;
    }
    for (;;) {
        Wire request{};
        switch (readNext(fd, request.data(), request.size())) {
        case NextRead::closed:
            return true;
        case NextRead::failed:
            return false;
        case NextRead::complete:
            break;
        }
        const Wire response = rawResponse(request);
        if (!writeFull(fd, response.data(), response.size())) {
            return false;
        }
    }
}

/// Whether the peer sent the first byte of another frame (true) or closed
/// the connection between two (false, with `ok` set); a frame is megabytes
/// at most a call, so the peek costs nothing that shows.
bool anotherFrame(int fd, bool& ok)
{
    unsigned char first = 0;
    ssize_t peeked = 0;
    do {
        peeked = ::recv(fd, &first, 1, MSG_PEEK);
    } while (peeked < 0 && errno == EINTR);
    ok = peeked == 0;
    return peeked > 0;
}

bool echoKeptFrames(int fd)
{
    if (!keepWaiting(fd)) {
        return false;
    }
    bool ok = false;
    while (anotherFrame(fd, ok)) {
        if (!echoFrame(fd)) {
            return false;
        }
    }
    return ok;
}

/// One connection of a kept caller, closed when the last copy of the caller goes.
struct KeptSocket
{
    int fd = -1;

    KeptSocket() = default;
    KeptSocket(const KeptSocket&) = delete;
    KeptSocket& operator=(const KeptSocket&) = delete;
    ~KeptSocket() { drop(); }

    void drop()
    {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
};

/// A caller that makes `exchange(fd, vehicleId)` on its kept connection.
template <typename Exchange> Caller keptCaller(std::uint16_t port, Exchange exchange)
{
    return [port, exchange, socket = std::make_shared<KeptSocket>()](protocol::VehicleId vehicleId) {
        if (socket->fd < 0) {
            socket->fd = connectLoopback(port);
            if (socket->fd < 0) {
                return false;
            }
        }
        if (exchange(socket->fd, vehicleId)) {
            return true;
        }
        socket->drop(); // it may hold half a message
        return false;
    };
}

[[noreturn]] void failSetup(const char* what)
{
    throw std::runtime_error(std::string("raw epoll server: ") + what + ": " + std::strerror(errno));
}

} // namespace

RawServer::RawServer(std::uint16_t port, bool reusePort)
    : listenFd(listenLoopback(port, reusePort, reusePort ? "raw reuse-port server" : "raw server"))
{
    try {
        listenPort = localPort(listenFd);
        thread = std::thread([this] {
            serve();
        });
    } catch (...) {
        ::close(listenFd);
        throw;
    }
}

RawServer::~RawServer()
{
    stopping = true;
    ::shutdown(listenFd, SHUT_RDWR); // wakes the blocked accept
    thread.join();
    ::close(listenFd);
}

void RawServer::serve()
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
        if (!answerOne(fd)) {
            ++failed;
        }
        ::close(fd);
    }
}

bool rawCall(std::uint16_t port, protocol::VehicleId vehicleId)
{
    const int fd = connectLoopback(port);
    if (fd < 0) {
        return false;
    }
    const Wire request = rawRequest(vehicleId);
    Wire response{};
    const bool ok = writeFull(fd, request.data(), request.size()) &&
                    readFull(fd, response.data(), response.size()) && response == rawResponse(request);
    ::close(fd);
    return ok;
}

Caller rawCaller(std::uint16_t port)
{
    return [port](protocol::VehicleId vehicleId) {
        return rawCall(port, vehicleId);
    };
}

RawFramedServer::RawFramedServer() : threads("raw framed server", echoFrame) {}

Caller rawFramedCaller(std::uint16_t port, std::size_t payloadSize, std::uint32_t seed)
{
    return [port, request = frameOf(payloadOf(payloadSize, seed))](protocol::VehicleId) {
        const int fd = connectLoopback(port);
        if (fd < 0) {
            return false;
        }
        Frame response;
        const bool ok = writeFull(fd, request.data(), request.size()) && readFrame(socketReader(fd), response) &&
                        response == request;
        ::close(fd);
        return ok;
    };
}

RawKeptServer::RawKeptServer(KeptPayload payload)
    : threads("raw kept-connection server", payload == KeptPayload::frame ? echoKeptFrames : answerKept)
{}

RawEpollServer::RawEpollServer(std::uint16_t port, bool reusePort)
    : listenFd(listenLoopback(port, reusePort, "raw epoll server"))
{
    try {
        listenPort = localPort(listenFd);
        if (::fcntl(listenFd, F_SETFL, ::fcntl(listenFd, F_GETFL) | O_NONBLOCK) != 0) {
            failSetup("O_NONBLOCK");
        }
        epollFd = ::epoll_create1(EPOLL_CLOEXEC);
        wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (epollFd < 0 || wakeFd < 0) {
            failSetup("epoll_create1 or eventfd");
        }
        for (const int fd : {listenFd, wakeFd}) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = fd;
            if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
                failSetup("epoll_ctl");
            }
        }
        thread = std::thread([this] {
            serve();
        });
    } catch (...) {
        for (const int fd : {listenFd, epollFd, wakeFd}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        throw;
    }
}

RawEpollServer::~RawEpollServer()
{
    const std::uint64_t one = 1;
    if (::write(wakeFd, &one, sizeof one) != sizeof one) {
        ++failed; // cannot happen on an eventfd far from its limit
    }
    thread.join();
    for (std::size_t fd = 0; fd < connections.size(); ++fd) {
        if (connections[fd].open) {
            ::close(static_cast<int>(fd));
        }
    }
    for (const int fd : {listenFd, epollFd, wakeFd}) {
        ::close(fd);
    }
}

double RawEpollServer::cpuSeconds() const
{
    clockid_t clock{};
    timespec used{};
    if (::pthread_getcpuclockid(const_cast<std::thread&>(thread).native_handle(), &clock) != 0 ||
        ::clock_gettime(clock, &used) != 0) {
        return -1;
    }
    return double(used.tv_sec) + double(used.tv_nsec) / 1e9;
}

void RawEpollServer::serve()
{
    epoll_event events[64];
    for (;;) {
        const int ready = ::epoll_wait(epollFd, events, 64, -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            ++failed;
            return;
        }
        for (int i = 0; i < ready; ++i) {
            const int fd = events[i].data.fd;
            if (fd == wakeFd) {
                return;
            }
            if (fd == listenFd) {
                acceptAll();
            } else if (events[i].events & EPOLLOUT) {
                writable(fd);
            } else {
                readable(fd);
            }
        }
    }
}

void RawEpollServer::acceptAll()
{
    for (;;) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                ++failed;
            }
            return;
        }
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
            ++failed;
            ::close(fd);
            continue;
        }
        if (connections.size() <= static_cast<std::size_t>(fd)) {
            connections.resize(static_cast<std::size_t>(fd) + 1);
        }
        connections[static_cast<std::size_t>(fd)] = Connection{};
        connections[static_cast<std::size_t>(fd)].open = true;
    }
}

void RawEpollServer::readable(int fd)
{
    auto& connection = connections[static_cast<std::size_t>(fd)];
    auto& request = connection.request;
    const ssize_t got = ::read(fd, request.data() + connection.received, request.size() - connection.received);
    if (got == 0) {
        close(fd, connection.received > 0); // between two requests: the caller is done
        return;
    }
    if (got < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            close(fd, true);
        }
        return;
    }
    connection.received += static_cast<std::size_t>(got);
    if (connection.received < request.size()) {
        return;
    }
    connection.received = 0;
    connection.response = rawResponse(request);
    connection.unsent = connection.response.size();
    send(fd, connection);
}

void RawEpollServer::writable(int fd)
{
    auto& connection = connections[static_cast<std::size_t>(fd)];
    send(fd, connection);
    if (connection.open && connection.unsent == 0) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        if (::epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &event) != 0) {
            close(fd, true);
        }
    }
}

void RawEpollServer::send(int fd, Connection& connection)
{
    const auto* from = connection.response.data() + (connection.response.size() - connection.unsent);
    const ssize_t sent = ::send(fd, from, connection.unsent, MSG_NOSIGNAL);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        close(fd, true);
        return;
    }
    connection.unsent -= sent > 0 ? static_cast<std::size_t>(sent) : 0;
    if (connection.unsent > 0) {
        // Only the rest of the response, and no next request, until it is out.
        epoll_event event{};
        event.events = EPOLLOUT;
        event.data.fd = fd;
        if (::epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &event) != 0) {
            close(fd, true);
        }
    }
}

void RawEpollServer::close(int fd, bool failedExchange)
{
    if (failedExchange) {
        ++failed;
    }
    connections[static_cast<std::size_t>(fd)].open = false;
    ::close(fd); // leaves the epoll set with it
}

Caller rawKeptCaller(std::uint16_t port)
{
    return keptCaller(port, [](int fd, protocol::VehicleId vehicleId) {
        const Wire request = rawRequest(vehicleId);
        Wire response{};
        return writeFull(fd, request.data(), request.size()) && readFull(fd, response.data(), response.size()) &&
               response == rawResponse(request);
    });
}

Caller rawKeptFramedCaller(std::uint16_t port, std::size_t payloadSize, std::uint32_t seed)
{
    return keptCaller(port, [request = frameOf(payloadOf(payloadSize, seed))](int fd, protocol::VehicleId) {
        Frame response;
        return writeFull(fd, request.data(), request.size()) && readFrame(socketReader(fd), response) &&
               response == request;
    });
}

} // namespace bench
