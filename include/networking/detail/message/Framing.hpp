#ifndef NETWORKING_DETAIL_MESSAGE_FRAMING_HPP
#define NETWORKING_DETAIL_MESSAGE_FRAMING_HPP

// How a message comes off a stream, written once for every path that
// receives one (message::receive, both server engines, every client path).
//
// A message type with a static remainingSize(head) is framed by its head:
// emptyBuffer() is the head, read first; remainingSize(head) says how many
// bytes follow it; those are read into the same buffer, after the head, and
// the message is built from the whole buffer. Before the buffer grows, head
// and rest together are held against the receiver's limit, so that a peer
// cannot make it allocate, or read, more than it takes. The rest is read
// straight into the message's buffer: nothing is copied on the way.
//
// Any other message type is its emptyBuffer() in one read, as it always was.
// The choice is made at compile time: such a type pays nothing for it.

#include <networking/Utils.hpp>
#include <networking/detail/io/StepErrors.hpp>

#include <boost/asio/buffer.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstddef>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace networking {
namespace detail {

/// The buffer a message of type Message is received into.
template <typename Message> using MessageBuffer = std::decay_t<decltype(Message::emptyBuffer())>;

/// True for a message type framed by its head (one with remainingSize).
template <typename Message, typename = void> struct IsFramedByHead : std::false_type
{};
template <typename Message>
struct IsFramedByHead<
    Message,
    std::void_t<decltype(Message::remainingSize(std::declval<const MessageBuffer<Message>&>()))>>
    : std::true_type
{};

/// True for a buffer whose size can change after it is made.
template <typename Buffer, typename = void> struct IsResizable : std::false_type
{};
template <typename Buffer>
struct IsResizable<Buffer, std::void_t<decltype(std::declval<Buffer&>().resize(std::size_t()))>> : std::true_type
{};

/// Throws std::invalid_argument with `text` for a limit of 0, which no
/// message could meet.
inline void requireMessageLimit(std::size_t maxSize, const char* text)
{
    if (maxSize == 0) {
        throw std::invalid_argument(text);
    }
}

/// How many bytes follow `head`, as the message type says (its code: what
/// it throws refuses the message, as a constructor that throws would).
template <typename Message> std::size_t restAfterHead(const MessageBuffer<Message>& head)
{
    static_assert(IsResizable<MessageBuffer<Message>>::value,
                  "a message type with remainingSize() needs a resizable Buffer (std::vector<unsigned char> or "
                  "std::string, say): the rest of the message is read into it after the head");
    return Message::remainingSize(head);
}

/// True when a message of `head` + `rest` bytes is within `maxSize` (a sum
/// beyond std::size_t is not).
inline bool withinLimit(std::size_t head, std::size_t rest, std::size_t maxSize)
{
    return rest <= maxSize && head <= maxSize - rest;
}

/// Grows `buffer`, which holds the head, by `rest` bytes and returns them.
template <typename Buffer> boost::asio::mutable_buffer growForRest(Buffer& buffer, std::size_t rest)
{
    const std::size_t head = buffer.size();
    buffer.resize(head + rest);
    return boost::asio::buffer(buffer) + head;
}

/// Once `buffer` holds the head: makes room for the rest of the message
/// and returns where it goes (possibly nowhere). What remainingSize()
/// throws passes on; a message beyond `maxSize` throws messageTooLarge()
/// before the buffer grows.
template <typename Message> boost::asio::mutable_buffer makeRoomForRest(MessageBuffer<Message>& buffer, std::size_t maxSize)
{
    const std::size_t rest = restAfterHead<Message>(std::as_const(buffer));
    if (!withinLimit(buffer.size(), rest, maxSize)) {
        throw messageTooLarge(buffer.size(), rest, maxSize);
    }
    return growForRest(buffer, rest);
}

/// Reads one whole message with `readPart(boost::asio::mutable_buffer)`,
/// which fills the part it is given or throws, and returns its buffer, from
/// which the message is built. A message framed by its head takes two
/// parts (the head, then the rest if there is any); any other one part.
template <typename Message, typename ReadPart>
MessageBuffer<Message> readWholeMessage(std::size_t maxSize, ReadPart&& readPart)
{
    auto buffer = Message::emptyBuffer();
    readPart(boost::asio::buffer(buffer));
    if constexpr (IsFramedByHead<Message>::value) {
        const auto rest = makeRoomForRest<Message>(buffer, maxSize);
        if (rest.size() != 0) {
            readPart(rest);
        }
    } else {
        (void)maxSize; // a fixed size is its author's choice
    }
    return buffer;
}

/// The limit of every part of one message, given `limit` for the whole of
/// it: the limit itself for a message read in one part, or a deadline that
/// a timeout starting now gives, so that head and rest share it.
template <typename Message, typename Limit> auto wholeMessageLimit(const Limit& limit)
{
    if constexpr (IsFramedByHead<Message>::value &&
                  std::is_convertible<Limit, boost::posix_time::time_duration>::value) {
        return utils::detail::deadlineOf(boost::posix_time::time_duration(limit));
    } else {
        return limit;
    }
}

} // namespace detail
} // namespace networking

#endif
