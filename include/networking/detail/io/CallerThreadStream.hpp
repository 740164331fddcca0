#ifndef NETWORKING_DETAIL_IO_CALLERTHREADSTREAM_HPP
#define NETWORKING_DETAIL_IO_CALLERTHREADSTREAM_HPP

// What a blocking call made on a thread other than the loop thread needs of
// its connection. The client's exchange is written once against it; each
// transport is one implementation (PlainStream for plain TCP), and one that
// adds a protocol over the descriptor waits between its steps with
// ReadinessWait::untilReady.

#include <networking/detail/io/Clock.hpp>

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>

namespace networking {
namespace detail {

/// A connection made and used on the calling thread. Every member that
/// waits throws boost::system::system_error: operation_aborted when its
/// deadline passes, would_block when the loop stops (both close the
/// stream), or the connection's own error.
class CallerThreadStream
{
public:
    using Endpoint = boost::asio::ip::tcp::endpoint;

    virtual ~CallerThreadStream() = default;

    /// Connects to the first endpoint of [begin, end) that accepts; the
    /// error of the last attempt when none does (not_found for an empty range).
    virtual void connect(const Endpoint* begin, const Endpoint* end, SteadyClock::time_point deadline) = 0;

    /// Once connected, whatever the transport negotiates before the first
    /// byte of the exchange (nothing for plain TCP).
    virtual void handshake(SteadyClock::time_point deadline) = 0;

    /// Writes all of [data, data + size).
    virtual void writeAll(const void* data, std::size_t size, SteadyClock::time_point deadline) = 0;

    /// Fills all of [data, data + size); eof when the peer closes first.
    virtual void readAll(void* data, std::size_t size, SteadyClock::time_point deadline) = 0;

    /// As readAll(), with how many bytes arrived in `received` also when it
    /// throws: a connection kept between calls tells a peer that closed
    /// before it answered from one that stopped in the middle.
    virtual void
    readAllCounting(void* data, std::size_t size, SteadyClock::time_point deadline, std::size_t& received) = 0;

    virtual void close() noexcept = 0;

protected:
    CallerThreadStream() = default;
    CallerThreadStream(const CallerThreadStream&) = default;
    CallerThreadStream& operator=(const CallerThreadStream&) = default;
};

} // namespace detail
} // namespace networking

#endif
