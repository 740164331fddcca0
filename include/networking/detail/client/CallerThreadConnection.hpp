#ifndef NETWORKING_DETAIL_CLIENT_CALLERTHREADCONNECTION_HPP
#define NETWORKING_DETAIL_CLIENT_CALLERTHREADCONNECTION_HPP

#include <networking/Networking.hpp>
#include <networking/Utils.hpp>
#include <networking/detail/client/KeepableConnection.hpp>
#include <networking/detail/io/CallerThreadStream.hpp>
#include <networking/detail/io/Clock.hpp>

#include <boost/asio/buffer.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>

namespace networking {
namespace detail {

/// The connection of a blocking call on a thread other than the loop
/// thread (Exchange.hpp): a stream of that thread, which does its own I/O
/// and never wakes the loop (PlainStream, TlsStream); on kept connections
/// also a KeepableConnection.
template <typename Stream> class CallerThreadConnection : public KeepableConnection<Stream>
{
    using Keepable = KeepableConnection<Stream>;
    using Keepable::stream;

public:
    CallerThreadConnection(Networking& net, Stream& stream) : Keepable(stream), net(net) {}

    template <typename Iterator>
    void connect(const Iterator& begin, const Iterator& end, SteadyClock::time_point deadline)
    {
        this->connecting();
        utils::detail::connectWithin(net, stream, begin, end, deadline);
    }

    void handshake(SteadyClock::time_point deadline) { stream.handshake(deadline); }

    template <typename ConstBufferSequence>
    void write(const ConstBufferSequence& buffers, SteadyClock::time_point deadline)
    {
        this->requestGoesOut();
        utils::detail::writeWithin(net, stream, buffers, deadline);
    }

    template <typename MutableBufferSequence>
    void read(const MutableBufferSequence& buffers, SteadyClock::time_point deadline)
    {
        if (!this->keeps()) {
            utils::detail::readWithin(net, stream, buffers, deadline);
            return;
        }
        const auto last = boost::asio::buffer_sequence_end(buffers);
        for (auto next = boost::asio::buffer_sequence_begin(buffers); next != last; ++next) {
            const boost::asio::mutable_buffer buffer(*next);
            std::size_t received = 0;
            try {
                stream.readAllCounting(buffer.data(), buffer.size(), deadline, received);
            } catch (const boost::system::system_error& failure) {
                this->responseReadFailed(failure, received);
                throw;
            }
            this->responseRead(received);
        }
    }

    // A TLS stream sends its close_notify when it closes, and not at all
    // when it gives its connection back.
    void finish() noexcept {}

private:
    Networking& net;
};

} // namespace detail
} // namespace networking

#endif
