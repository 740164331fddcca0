#ifndef NETWORKING_BYTES_HPP
#define NETWORKING_BYTES_HPP

// A message of any bytes, for services that bring their own encoding (JSON,
// protobuf, a file). On the wire: the payload's length as 4 bytes in network
// byte order (big-endian), then the payload. The message is its wire form and
// nothing else, so that a received one is the very buffer it was read into.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace networking {
namespace message {

/// A message of any length: a 4-byte big-endian length head, then that many
/// bytes of payload. Sent and received as one message of a service; the
/// receiver's size limit applies to head and payload together.
class Bytes
{
public:
    using Buffer = std::vector<unsigned char>;

    /// An empty payload.
    Bytes() : wire(HEAD_SIZE, 0) {}

    /// A message carrying a copy of `payload`. Throws std::length_error for a
    /// payload longer than 4294967295 bytes, which the head cannot announce.
    static Bytes of(std::string_view payload)
    {
        if (payload.size() > MAX_PAYLOAD_SIZE) {
            throw std::length_error("message::Bytes::of() given a payload of more than 4294967295 bytes");
        }
        Buffer wire(HEAD_SIZE + payload.size());
        const auto length = static_cast<std::uint32_t>(payload.size());
        wire[0] = static_cast<unsigned char>(length >> 24);
        wire[1] = static_cast<unsigned char>(length >> 16);
        wire[2] = static_cast<unsigned char>(length >> 8);
        wire[3] = static_cast<unsigned char>(length);
        if (!payload.empty()) {
            std::copy(payload.begin(), payload.end(), wire.begin() + HEAD_SIZE);
        }
        return Bytes(PrivateTag{}, std::move(wire));
    }

    /// The payload: a view into the message, valid while it lives unchanged.
    std::string_view payload() const
    {
        return std::string_view(reinterpret_cast<const char*>(wire.data()) + HEAD_SIZE, wire.size() - HEAD_SIZE);
    }

    /// The head a receive reads first: 4 bytes.
    static Buffer emptyBuffer() { return Buffer(HEAD_SIZE, 0); }

    /// How many payload bytes follow `head`. Throws std::invalid_argument for
    /// a head of fewer than 4 bytes.
    static std::size_t remainingSize(const Buffer& head)
    {
        if (head.size() < HEAD_SIZE) {
            throw std::invalid_argument("message::Bytes::remainingSize() given a head of fewer than 4 bytes");
        }
        return announcedBy(head);
    }

    /// The message whose wire form is `wire`, kept as it is (moved, never
    /// copied). Throws std::invalid_argument when `wire` is shorter than the
    /// head or its length is not the one the head announces.
    explicit Bytes(Buffer wire) : wire(std::move(wire))
    {
        if (this->wire.size() < HEAD_SIZE) {
            throw std::invalid_argument("message::Bytes::Bytes() given a buffer of fewer than 4 bytes");
        }
        if (announcedBy(this->wire) != this->wire.size() - HEAD_SIZE) {
            throw std::invalid_argument("message::Bytes::Bytes() given a buffer whose length is not the one "
                                        "its head announces");
        }
    }

    /// The wire form, head first: the message's own buffer, not a copy.
    const Buffer& data() const { return wire; }

    friend bool operator==(const Bytes& left, const Bytes& right) { return left.wire == right.wire; }
    friend bool operator!=(const Bytes& left, const Bytes& right) { return !(left == right); }

private:
    struct PrivateTag
    {};

    static constexpr std::size_t HEAD_SIZE = 4;
    static constexpr std::uint64_t MAX_PAYLOAD_SIZE = 0xFFFFFFFFu;

    // Already consistent: of() made it.
    Bytes(PrivateTag, Buffer wire) : wire(std::move(wire)) {}

    static std::size_t announcedBy(const Buffer& head)
    {
        return std::size_t(head[0]) << 24 | std::size_t(head[1]) << 16 | std::size_t(head[2]) << 8 |
               std::size_t(head[3]);
    }

    Buffer wire;
};

} // namespace message
} // namespace networking

#endif
