#ifndef NETWORKING_BENCH_HELDFRAMEDCALLS_HPP
#define NETWORKING_BENCH_HELDFRAMEDCALLS_HPP

// Raw framed exchanges made to overlap on the server as far as they can:
// free-running callers barely do on one loop, which reads a request out of
// the kernel's buffers and answers it before the next, so that a server's
// memory under many exchanges at once needs callers that hold them there.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace bench {

/// `count` exchanges of one frame of `payloadSize` bytes each, on threads of
/// their own: every caller connects and writes its request but the last
/// byte; once all have, and `pause` has passed, each writes the last byte;
/// once all have, and `pause` again, each reads its answer and checks it.
/// So the server holds every request at once, then every response it could
/// not hand to the kernel yet. Returns the exchanges that failed.
std::uint64_t heldFramedCalls(std::uint16_t port, std::size_t payloadSize, int count, std::chrono::milliseconds pause);

} // namespace bench

#endif
