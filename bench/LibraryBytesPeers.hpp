#ifndef NETWORKING_BENCH_LIBRARYBYTESPEERS_HPP
#define NETWORKING_BENCH_LIBRARYBYTESPEERS_HPP

// The library's peers of the byte-message section: a Server of
// networking::message::Bytes that answers each request with itself, and
// the threaded Client's caller, in plaintext or over TLS. They check what
// the raw framed peers check.

#include "Caller.hpp"
#include "LoopServer.hpp"

#include <networking/Bytes.hpp>
#include <networking/Networking.hpp>
#include <networking/Tls.hpp>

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

/// A Server of Bytes that answers each request with itself.
class LibraryBytesServer : public LoopServer<BytesService>
{
public:
    /// As LoopServer's constructor says.
    LibraryBytesServer(networking::WaitPolicy policy,
                       std::size_t exchanges,
                       std::shared_ptr<const networking::tls::ServerContext> tls = nullptr,
                       bool reusePort = false,
                       std::uint16_t port = 0,
                       bool keepConnections = false);
};

/// Client::call("127.0.0.1", port, ...) with a Bytes request of
/// `payloadSize` bytes made here, once, from `seed` (FramedWire's
/// payloadOf); true when the answer is that request. Over TLS when `tls`
/// is set; with Options::keepConnections as `keepConnections` says.
Caller makeBytesCaller(std::uint16_t port,
                       networking::Networking& clientNet,
                       std::size_t payloadSize,
                       std::uint32_t seed,
                       std::shared_ptr<const networking::tls::ClientContext> tls = nullptr,
                       bool keepConnections = false);

} // namespace bench

#endif
