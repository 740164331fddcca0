#ifndef NETWORKING_MESSAGE_HPP
#define NETWORKING_MESSAGE_HPP

#include <networking/Duration.hpp>
#include <networking/Networking.hpp>
#include <networking/Utils.hpp>
#include <networking/detail/message/MessageSteps.hpp>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <chrono>

namespace networking {
namespace message {

/// Writes the whole wire form of `message` (its data()) within `timeout`.
///
/// Throws std::runtime_error when `timeout` is not greater than zero, before
/// anything is written, and boost::system::system_error when the write fails
/// or times out. There is no framing beyond the message's own bytes.
template <typename Message, typename SyncWriteStream>
void send(Networking& net,
          SyncWriteStream& socket,
          const Message& message,
          const boost::posix_time::time_duration& timeout)
{
    networking::detail::sendWithin(net, socket, message, timeout);
}

/// Reads exactly one message of Message::emptyBuffer()'s size within
/// `timeout` and builds the message from it.
///
/// Throws std::runtime_error when `timeout` is not greater than zero, before
/// anything is read, and boost::system::system_error when the read fails,
/// times out or the peer closes first (eof).
template <typename Message, typename SyncReadStream>
Message receive(Networking& net, SyncReadStream& socket, const boost::posix_time::time_duration& timeout)
{
    return networking::detail::receiveWithin<Message>(net, socket, timeout);
}

/// send() and receive() with a std::chrono duration, converted by
/// toTimeDuration(): the same rules (and texts) for zero and negative
/// timeouts, the largest saturating.
template <typename Message, typename SyncWriteStream, typename Rep, typename Period>
void send(Networking& net,
          SyncWriteStream& socket,
          const Message& message,
          const std::chrono::duration<Rep, Period>& timeout)
{
    message::send(net, socket, message, toTimeDuration(timeout));
}

template <typename Message, typename SyncReadStream, typename Rep, typename Period>
Message receive(Networking& net, SyncReadStream& socket, const std::chrono::duration<Rep, Period>& timeout)
{
    return message::receive<Message>(net, socket, toTimeDuration(timeout));
}

} // namespace message
} // namespace networking

#endif
