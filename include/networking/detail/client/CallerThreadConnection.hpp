#ifndef NETWORKING_DETAIL_CLIENT_CALLERTHREADCONNECTION_HPP
#define NETWORKING_DETAIL_CLIENT_CALLERTHREADCONNECTION_HPP

#include <networking/Networking.hpp>
#include <networking/Utils.hpp>
#include <networking/detail/io/CallerThreadStream.hpp>
#include <networking/detail/io/Clock.hpp>

namespace networking {
namespace detail {

/// The connection of a blocking call on a thread other than the loop
/// thread (Exchange.hpp): a stream of that thread, which does its own I/O
/// and never wakes the loop (PlainStream, TlsStream).
class CallerThreadConnection
{
public:
    CallerThreadConnection(Networking& net, CallerThreadStream& stream) : net(net), stream(stream) {}

    template <typename Iterator>
    void connect(const Iterator& begin, const Iterator& end, SteadyClock::time_point deadline)
    {
        utils::detail::connectWithin(net, stream, begin, end, deadline);
    }

    void handshake(SteadyClock::time_point deadline) { stream.handshake(deadline); }

    template <typename ConstBufferSequence>
    void write(const ConstBufferSequence& buffers, SteadyClock::time_point deadline)
    {
        utils::detail::writeWithin(net, stream, buffers, deadline);
    }

    template <typename MutableBufferSequence>
    void read(const MutableBufferSequence& buffers, SteadyClock::time_point deadline)
    {
        utils::detail::readWithin(net, stream, buffers, deadline);
    }

    // A TLS stream sends its close_notify when it closes.
    void finish() noexcept {}

private:
    Networking& net;
    CallerThreadStream& stream;
};

} // namespace detail
} // namespace networking

#endif
