#ifndef NETWORKING_MESSAGE_HPP
#define NETWORKING_MESSAGE_HPP

#include <networking/Duration.hpp>
#include <networking/Networking.hpp>
#include <networking/Utils.hpp>
#include <networking/detail/message/MessageSteps.hpp>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <chrono>
#include <cstddef>

namespace networking {
namespace message {

/// The largest message framed by its head that a receiver takes unless told
/// otherwise, head included: 4 MiB.
inline constexpr std::size_t DEFAULT_MAX_MESSAGE_SIZE = 4194304;

/// Writes the whole wire form of `message` (its data()) within `timeout`.
///
/// Throws std::runtime_error when `timeout` is not greater than zero, before
/// anything is written, and boost::system::system_error when the write fails
/// or times out. There is no framing beyond the message's own bytes (a type
/// framed by its head carries its head in them). A data() that returns a
/// reference into the message is sent from there, not copied.
template <typename Message, typename SyncWriteStream>
void send(Networking& net,
          SyncWriteStream& socket,
          const Message& message,
          const boost::posix_time::time_duration& timeout)
{
    networking::detail::sendWithin(net, socket, message, timeout);
}

/// Reads one message within `timeout` and builds it from its bytes: exactly
/// Message::emptyBuffer()'s size, or for a type with remainingSize() that
/// head and then as many bytes as remainingSize(head) says, into the same
/// buffer. `timeout` bounds the whole message.
///
/// Throws std::invalid_argument for a `maxSize` of 0 and std::runtime_error
/// when `timeout` is not greater than zero, both before anything is read;
/// boost::system::system_error when the read fails, times out or the peer
/// closes first (eof), or with message_size when the head announces more
/// than `maxSize` bytes, head included (nothing after the head is read
/// then, nor room made for it). A fixed-size type is read whatever
/// `maxSize` says. What the message type's code throws passes on.
template <typename Message, typename SyncReadStream>
Message receive(Networking& net,
                SyncReadStream& socket,
                const boost::posix_time::time_duration& timeout,
                std::size_t maxSize)
{
    networking::detail::requireMessageLimit(maxSize, "message::receive() given maxSize == 0");
    return networking::detail::receiveWithin<Message>(net, socket, timeout, maxSize);
}

/// As above, within DEFAULT_MAX_MESSAGE_SIZE.
template <typename Message, typename SyncReadStream>
Message receive(Networking& net, SyncReadStream& socket, const boost::posix_time::time_duration& timeout)
{
    return networking::detail::receiveWithin<Message>(net, socket, timeout, DEFAULT_MAX_MESSAGE_SIZE);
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

template <typename Message, typename SyncReadStream, typename Rep, typename Period>
Message receive(Networking& net,
                SyncReadStream& socket,
                const std::chrono::duration<Rep, Period>& timeout,
                std::size_t maxSize)
{
    return message::receive<Message>(net, socket, toTimeDuration(timeout), maxSize);
}

} // namespace message
} // namespace networking

#endif
