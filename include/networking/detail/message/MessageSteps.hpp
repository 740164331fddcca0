#ifndef NETWORKING_DETAIL_MESSAGE_MESSAGESTEPS_HPP
#define NETWORKING_DETAIL_MESSAGE_MESSAGESTEPS_HPP

// message::send and receive written once for either kind of limit: a timeout
// that runs from when the transfer starts (the forms of Message.hpp), or a
// deadline on the monotonic clock that a call fixes once for all its steps.
// A limit that has come before the transfer starts is refused with the same
// std::runtime_error either way: for a call, its budget ran out before the
// send or the receive. The steps are also there one by one, for a caller
// that keeps the message type's own code (data(), emptyBuffer(), the
// constructor) apart from the transfer.

#include <networking/Networking.hpp>
#include <networking/Utils.hpp>
#include <networking/detail/io/Clock.hpp>

#include <boost/asio/buffer.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <stdexcept>
#include <utility>

namespace networking {
namespace detail {

/// True when a transfer may still start: a timeout greater than zero, or a
/// deadline not yet come.
inline bool transferMayStart(const boost::posix_time::time_duration& timeout)
{
    return boost::posix_time::seconds(0) < timeout;
}
inline bool transferMayStart(SteadyClock::time_point deadline)
{
    return SteadyClock::now() < deadline;
}

/// Throws the std::runtime_error of a send that may not start.
template <typename Limit> void requireTimeToSend(const Limit& limit)
{
    if (!transferMayStart(limit)) {
        throw std::runtime_error("message::send() given timeout <= 0");
    }
}

/// Throws the std::runtime_error of a receive that may not start.
template <typename Limit> void requireTimeToReceive(const Limit& limit)
{
    if (!transferMayStart(limit)) {
        throw std::runtime_error("message::receive() given timeout <= 0");
    }
}

/// message::send within `limit`.
template <typename Limit, typename Message, typename SyncWriteStream>
void sendWithin(Networking& net, SyncWriteStream& stream, const Message& message, const Limit& limit)
{
    requireTimeToSend(limit);
    const auto bytes = message.data();
    utils::detail::writeWithin(net, stream, boost::asio::buffer(bytes), limit);
}

/// message::receive within `limit`.
template <typename Message, typename Limit, typename SyncReadStream>
Message receiveWithin(Networking& net, SyncReadStream& stream, const Limit& limit)
{
    requireTimeToReceive(limit);
    auto buf = Message::emptyBuffer();
    utils::detail::readWithin(net, stream, boost::asio::buffer(buf), limit);
    return Message(std::move(buf));
}

} // namespace detail
} // namespace networking

#endif
