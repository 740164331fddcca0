#ifndef NETWORKING_BENCH_POSIXSOCKETS_HPP
#define NETWORKING_BENCH_POSIXSOCKETS_HPP

// Blocking POSIX socket steps on loopback, shared by the peers that use no
// library.

#include <cstddef>
#include <cstdint>

namespace bench {

/// Reads exactly `size` bytes; false on EOF or an error.
bool readFull(int fd, unsigned char* data, std::size_t size);

/// Writes all `size` bytes (without SIGPIPE); false on an error.
bool writeFull(int fd, const unsigned char* data, std::size_t size);

/// A connected socket to 127.0.0.1:`port`, or -1.
int connectLoopback(std::uint16_t port);

/// A listening socket on 127.0.0.1:`port` (0: the system chooses), with
/// SO_REUSEPORT if asked so that several can share one port. Its accepted
/// sockets time out after 2 s, so a stalled peer cannot hang a server
/// thread. Throws std::runtime_error, naming `who`.
int listenLoopback(std::uint16_t port, bool reusePort, const char* who);

/// The port a bound socket listens on.
std::uint16_t localPort(int fd);

} // namespace bench

#endif
