#ifndef NETWORKING_BENCH_POSIXSOCKETS_HPP
#define NETWORKING_BENCH_POSIXSOCKETS_HPP

// Blocking POSIX socket steps on loopback, shared by the peers that use no
// library.

#include <cstddef>
#include <cstdint>

namespace bench {

/// Reads exactly `size` bytes; false on EOF or an error.
bool readFull(int fd, unsigned char* data, std::size_t size);

/// How a read of the next message on a kept connection ended.
enum class NextRead
{
    complete, // all of it is in
    closed,   // the peer closed the connection before its first byte: the normal end
    failed,   // an error, or EOF in the middle
};

/// readFull for the next message of a kept connection, telling a close
/// between messages from one in the middle of a message.
NextRead readNext(int fd, unsigned char* data, std::size_t size);

/// Writes all `size` bytes (without SIGPIPE); false on an error.
bool writeFull(int fd, const unsigned char* data, std::size_t size);

/// A connected socket to 127.0.0.1:`port`, or -1.
int connectLoopback(std::uint16_t port);

/// A listening socket on 127.0.0.1:`port` (0: the system chooses), with
/// SO_REUSEPORT if asked so that several can share one port. Its accepted
/// sockets time out after 2 s, so a stalled peer cannot hang a server
/// thread. Throws std::runtime_error, naming `who`.
int listenLoopback(std::uint16_t port, bool reusePort, const char* who);

/// How long a raw server's kept connection may wait for its next request
/// (its accepted sockets wait 2 s otherwise), so that callers that wait for
/// the others of their run between two calls are not cut off.
constexpr int KEPT_IDLE_SECONDS = 30;

/// Sets KEPT_IDLE_SECONDS as `fd`'s receive timeout; false if it cannot.
bool keepWaiting(int fd);

/// The port a bound socket listens on.
std::uint16_t localPort(int fd);

} // namespace bench

#endif
