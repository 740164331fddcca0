#ifndef NETWORKING_BENCH_HANDSHAKECOUNTER_HPP
#define NETWORKING_BENCH_HANDSHAKECOUNTER_HPP

// Counts the handshakes a server's SSL_CTX completes, and how many of them
// resumed a session, through OpenSSL's info callback: so the TLS section
// can show whether its calls did full handshakes or resumed, for the raw
// pair and the library alike, without relying on either side's own word.

#include <openssl/types.h>

#include <cstdint>

namespace bench {

struct HandshakeCounts
{
    std::uint64_t completed = 0;
    std::uint64_t resumed = 0;
};

/// Starts counting on `context`, before its first use; the counts live as
/// long as the context. Throws std::runtime_error if OpenSSL cannot keep them.
void countHandshakes(SSL_CTX* context);

/// So far; zero for a context that is not counted.
HandshakeCounts handshakeCounts(const SSL_CTX* context);

} // namespace bench

#endif
