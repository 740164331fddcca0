#ifndef NETWORKING_DETAIL_MESSAGE_MESSAGESTEPS_HPP
#define NETWORKING_DETAIL_MESSAGE_MESSAGESTEPS_HPP

// message::send and receive written once for either kind of limit: a timeout
// that runs from when the transfer starts (the forms of Message.hpp), or a
// deadline on the monotonic clock that a call fixes once for all its steps.
// A limit that has come before the transfer starts is refused with the same
// std::runtime_error either way: for a call, its budget ran out before the
// send or the receive. A message is read as Framing.hpp says, within one
// limit for the whole of it.

#include <networking/Networking.hpp>
#include <networking/Utils.hpp>
#include <networking/detail/io/Clock.hpp>
#include <networking/detail/message/Framing.hpp>

#include <boost/asio/buffer.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstddef>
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

/// message::send within `limit`. A data() that returns a reference to the
/// message's bytes is sent from there, without a copy.
template <typename Limit, typename Message, typename SyncWriteStream>
void sendWithin(Networking& net, SyncWriteStream& stream, const Message& message, const Limit& limit)
{
    requireTimeToSend(limit);
    const auto& bytes = message.data();
    utils::detail::writeWithin(net, stream, boost::asio::buffer(bytes), limit);
}

/// message::receive within `limit`, refusing a message framed by its head
/// of more than `maxSize` bytes.
template <typename Message, typename Limit, typename SyncReadStream>
Message receiveWithin(Networking& net, SyncReadStream& stream, const Limit& limit, std::size_t maxSize)
{
    requireTimeToReceive(limit);
    const auto whole = wholeMessageLimit<Message>(limit);
    auto buf = readWholeMessage<Message>(maxSize, [&](const boost::asio::mutable_buffer& part) {
        utils::detail::readWithin(net, stream, part, whole);
    });
    return Message(std::move(buf));
}

} // namespace detail
} // namespace networking

#endif
