/*
 * Attaches a pair of counters to an SSL_CTX and raises them from its info callback. The counters
 * travel in the context's ex_data, so the callback finds them from the connection alone and
 * several contexts can be counted separately.
 */
#include "HandshakeCounter.hpp"

#include <openssl/ssl.h>

#include <atomic>
#include <stdexcept>

namespace bench {
namespace {

// Handshakes complete on any server thread or loop at once.
struct Counters
{
    std::atomic<std::uint64_t> completed{0};
    std::atomic<std::uint64_t> resumed{0};
};

// OpenSSL calls this when a context is freed, also for one that was never counted; the pointer is
// then null and delete does nothing.
void freeCounters(void*, void* counters, CRYPTO_EX_DATA*, int, long, void*)
{
    delete static_cast<Counters*>(counters);
}

int contextIndex()
{
    // The index is reserved once per process, as both the callback and the readers must use the
    // same one.
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeCounters);
    return index;
}

/// Marks a connection once counted: TLS 1.3 reports "handshake done" again
/// after the server's session tickets.
int connectionIndex()
{
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

void onInfo(const SSL* ssl, int where, int)
{
    if ((where & SSL_CB_HANDSHAKE_DONE) == 0 || SSL_get_ex_data(ssl, connectionIndex()) != nullptr) {
        return;
    }
    auto* counters = static_cast<Counters*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), contextIndex()));
    if (counters == nullptr) {
        return;
    }
    // Only the address matters: any non-null value marks the connection as counted.
    static char counted = 1;
    SSL_set_ex_data(const_cast<SSL*>(ssl), connectionIndex(), &counted);
    counters->completed.fetch_add(1);
    if (SSL_session_reused(ssl) == 1) {
        counters->resumed.fetch_add(1);
    }
}

} // namespace

void countHandshakes(SSL_CTX* context)
{
    if (contextIndex() < 0 || connectionIndex() < 0) {
        throw std::runtime_error("counting handshakes: no OpenSSL ex_data index");
    }
    auto* counters = new Counters;
    // From success on the context owns the counters and freeCounters() deletes them; until then
    // they must be deleted here.
    if (SSL_CTX_set_ex_data(context, contextIndex(), counters) != 1) {
        delete counters;
        throw std::runtime_error("counting handshakes: SSL_CTX_set_ex_data failed");
    }
    SSL_CTX_set_info_callback(context, onInfo);
}

HandshakeCounts handshakeCounts(const SSL_CTX* context)
{
    HandshakeCounts counts;
    const auto* counters = static_cast<const Counters*>(SSL_CTX_get_ex_data(context, contextIndex()));
    if (counters != nullptr) {
        counts.completed = counters->completed.load();
        counts.resumed = counters->resumed.load();
    }
    return counts;
}

} // namespace bench
