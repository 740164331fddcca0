#ifndef NETWORKING_BENCH_LIBRARYBYTESPEERS_HPP
#define NETWORKING_BENCH_LIBRARYBYTESPEERS_HPP

// The library's peers of the byte-message section: a Server of
// networking::message::Bytes that answers each request with itself, and
// the threaded Client's caller, in plaintext or over TLS. They check what
// the raw framed peers check.

#include "Caller.hpp"

#include <networking/Bytes.hpp>
#include <networking/Networking.hpp>
#include <networking/ServiceServer.hpp>
#include <networking/Tls.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace bench {

/// Bytes both ways.
struct BytesService
{
    using RequestMessage = networking::message::Bytes;
    using ResponseMessage = networking::message::Bytes;
};

class LibraryBytesServer
{
public:
    using Server = networking::service::Server<BytesService>;

    /// On a Networking of its own; `exchanges`: its maxConcurrentExchanges;
    /// over TLS when `tls` is set; with Options::reusePort on `port` (0: one
    /// the system chooses) when `reusePort` is.
    LibraryBytesServer(networking::WaitPolicy policy,
                       std::size_t exchanges,
                       std::shared_ptr<const networking::tls::ServerContext> tls = nullptr,
                       bool reusePort = false,
                       std::uint16_t port = 0);
    LibraryBytesServer(const LibraryBytesServer&) = delete;
    LibraryBytesServer& operator=(const LibraryBytesServer&) = delete;
    ~LibraryBytesServer();

    std::uint16_t port() const { return listenPort; }
    std::uint64_t errors() const { return failed.load(); }
    Server::Statistics statistics() const { return server->statistics(); }

    /// CPU time of the server's loop thread so far, or -1 (loopCpuSeconds).
    double loopCpuSeconds();

private:
    std::atomic<std::uint64_t> failed{0}; // outlives the loop that reports into it
    networking::Networking net;
    Server::Ptr server;
    std::uint16_t listenPort = 0;
};

/// Client::call("127.0.0.1", port, ...) with a Bytes request of
/// `payloadSize` bytes made here, once, from `seed` (FramedWire's
/// payloadOf); true when the answer is that request. Over TLS when `tls` is set.
Caller makeBytesCaller(std::uint16_t port,
                       networking::Networking& clientNet,
                       std::size_t payloadSize,
                       std::uint32_t seed,
                       std::shared_ptr<const networking::tls::ClientContext> tls = nullptr);

} // namespace bench

#endif
