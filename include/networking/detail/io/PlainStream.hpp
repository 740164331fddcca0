#ifndef NETWORKING_DETAIL_IO_PLAINSTREAM_HPP
#define NETWORKING_DETAIL_IO_PLAINSTREAM_HPP

#include <networking/Networking.hpp>
#include <networking/detail/io/CallerThreadStream.hpp>
#include <networking/detail/io/OwnedDescriptor.hpp>
#include <networking/detail/io/PlainSocket.hpp>
#include <networking/detail/io/ReadinessWait.hpp>

namespace networking {
namespace detail {

/// Plain TCP on a descriptor that no loop watches. It counts as waiting on
/// `net` for as long as it lives, so destroying the Networking during a call
/// ends the call with would_block.
class PlainStream final : public CallerThreadStream
{
public:
    /// Not on `net`'s loop thread (std::logic_error there).
    explicit PlainStream(Networking& net);

    PlainStream(const PlainStream&) = delete;
    PlainStream& operator=(const PlainStream&) = delete;

    void connect(const Endpoint* begin, const Endpoint* end, SteadyClock::time_point deadline) override;
    void handshake(SteadyClock::time_point) override {}
    void writeAll(const void* data, std::size_t size, SteadyClock::time_point deadline) override;
    void readAll(void* data, std::size_t size, SteadyClock::time_point deadline) override;
    void readAllCounting(void* data,
                         std::size_t size,
                         SteadyClock::time_point deadline,
                         std::size_t& received) override;
    void close() noexcept override;

    /// Goes on with `connected`, a connection an earlier call kept (its
    /// non-blocking descriptor), in place of any connection of its own.
    void adopt(OwnedDescriptor connected) noexcept;

    /// Gives the connection up, open, for a later call; closed afterwards.
    OwnedDescriptor release() noexcept;

private:
    ReadinessWait waiting;
    PlainSocket socket;
};

} // namespace detail
} // namespace networking

#endif
