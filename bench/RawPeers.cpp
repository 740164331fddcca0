/*
 * Plain-socket servers and clients for loopback measurements, with blocking I/O throughout.
 * RawServer accepts and answers connections one after another on its own thread, while
 * RawFramedServer hands echoFrame to ConnectionThreads. Each client call opens a new connection,
 * sends one request, compares the answer with the one it expects and closes. A failed step ends
 * that exchange and comes back as false, which RawServer adds to its error count.
 */
#include "RawPeers.hpp"

#include "FramedWire.hpp"
#include "PosixSockets.hpp"
#include "Wire.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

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

} // namespace

RawServer::RawServer(std::uint16_t port, bool reusePort)
    : listenFd(listenLoopback(port, reusePort, reusePort ? "raw reuse-port server" : "raw server"))
{
    // A constructor that throws never reaches the destructor, so the listening socket has to be
    // closed here.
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
    // Set before the shutdown, so that when accept fails serve() sees the flag and returns instead
    // of counting an error.
    stopping = true;
    ::shutdown(listenFd, SHUT_RDWR); // wakes the blocked accept
    // Joined before the close, so the thread can't call accept on a descriptor number that has
    // been reused.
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
            // An interrupted accept or a client that gave up early is retried without counting as
            // an error.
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
    // The frame is built once, when the caller is made, so calls don't pay for it; the vehicle id
    // is ignored.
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

} // namespace bench
