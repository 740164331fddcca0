/*
 * Blocking IPv4 loopback sockets for peers that move whole messages. One loop, transferAll(),
 * repeats partial reads and sends for readFull() and writeFull(), and readNext() adds the
 * distinction between a close before a message and one within it. Failures while connecting or
 * transferring come back as return values, whereas listenLoopback() and localPort(), used in
 * setting up a server, throw.
 */
#include "PosixSockets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace bench {
namespace {

sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

/// Repeats `step` (one read or send) until all `size` bytes have moved,
/// again after EINTR; false on EOF or any other error.
template <typename Byte, typename Step> bool transferAll(Byte* data, std::size_t size, Step step)
{
    // A step may move less than asked: of 10 bytes, 4 and then 6. A size of 0 succeeds without a
    // step.
    while (size > 0) {
        const ssize_t moved = step(data, size);
        if (moved > 0) {
            data += moved;
            size -= static_cast<std::size_t>(moved);
        } else if (moved < 0 && errno == EINTR) {
            continue;
        } else {
            // A receive or send timeout on the socket also arrives here, as -1 with EAGAIN, and so
            // frees a thread from a stalled peer.
            return false;
        }
    }
    return true;
}

} // namespace

bool readFull(int fd, unsigned char* data, std::size_t size)
{
    return transferAll(data, size, [fd](unsigned char* at, std::size_t left) {
        return ::read(fd, at, left);
    });
}

NextRead readNext(int fd, unsigned char* data, std::size_t size)
{
    ssize_t first = 0;
    do {
        first = ::read(fd, data, size);
    } while (first < 0 && errno == EINTR);
    if (first == 0) {
        return NextRead::closed;
    }
    if (first < 0) {
        return NextRead::failed;
    }
    const auto got = static_cast<std::size_t>(first);
    // Once a byte is in, EOF is a failure. If the first read took everything, readFull() has 0
    // bytes left and returns true at once.
    return readFull(fd, data + got, size - got) ? NextRead::complete : NextRead::failed;
}

bool writeFull(int fd, const unsigned char* data, std::size_t size)
{
    return transferAll(data, size, [fd](const unsigned char* at, std::size_t left) {
        // Without MSG_NOSIGNAL, sending to a peer that has closed could raise SIGPIPE and end the
        // process.
        return ::send(fd, at, left, MSG_NOSIGNAL);
    });
}

int connectLoopback(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto address = loopback(port);
    // If socket() failed, connect is skipped and the -1 in `fd` is returned below.
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int listenLoopback(std::uint16_t port, bool reusePort, const char* who)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    const auto address = loopback(port);
    const timeval limit{2, 0};
    // The reuse options have to be set before bind to affect it. The timeouts go on the listener
    // because accepted sockets inherit them on Linux. The chain stops at the first failing step,
    // so errno is that step's.
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        (reusePort && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) ||
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        // Saved first, because close may change errno.
        const int error = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::runtime_error(std::string(who) + ": " + std::strerror(error));
    }
    return fd;
}

bool keepWaiting(int fd)
{
    const timeval limit{KEPT_IDLE_SECONDS, 0};
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0;
}

std::uint16_t localPort(int fd)
{
    // After a bind to port 0 this is how the port the system chose becomes known.
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error(std::string("getsockname: ") + std::strerror(errno));
    }
    return ntohs(address.sin_port);
}

} // namespace bench
