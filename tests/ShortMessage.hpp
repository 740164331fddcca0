#ifndef NETWORKING_TESTS_SHORTMESSAGE_HPP
#define NETWORKING_TESTS_SHORTMESSAGE_HPP

// A message type of the tests' own that is framed by its head, beside
// networking::message::Bytes: a 2-byte big-endian length head, then the
// payload, in a std::string. The top bit of the head is reserved: a head
// with it set is refused by remainingSize(), as a type refuses a head it
// cannot read. It counts the messages built from a buffer.

#include <atomic>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace testsupport {

class ShortMessage
{
public:
    using Buffer = std::string;

    static constexpr std::size_t HEAD_SIZE = 2;
    static constexpr std::size_t MAX_PAYLOAD_SIZE = 0x7FFF;

    ShortMessage() : wire(HEAD_SIZE, '\0') {}

    static ShortMessage of(std::string_view payload)
    {
        if (payload.size() > MAX_PAYLOAD_SIZE) {
            throw std::length_error("ShortMessage: payload too long");
        }
        std::string wire = headOf(payload.size());
        wire.append(payload);
        return ShortMessage(std::move(wire));
    }

    /// The head announcing `size` payload bytes (the reserved bit included,
    /// for a size of 0x8000 or more).
    static std::string headOf(std::size_t size)
    {
        return {static_cast<char>((size >> 8) & 0xFF), static_cast<char>(size & 0xFF)};
    }

    static Buffer emptyBuffer() { return Buffer(HEAD_SIZE, '\0'); }

    static std::size_t remainingSize(const Buffer& head)
    {
        const auto high = static_cast<unsigned char>(head.at(0));
        if (high & 0x80) {
            throw std::invalid_argument("ShortMessage: reserved bit set in the head");
        }
        return std::size_t(high) << 8 | static_cast<unsigned char>(head.at(1));
    }

    explicit ShortMessage(Buffer wire) : wire(std::move(wire))
    {
        if (this->wire.size() < HEAD_SIZE || remainingSize(this->wire) != this->wire.size() - HEAD_SIZE) {
            throw std::invalid_argument("ShortMessage: inconsistent buffer");
        }
        built.fetch_add(1, std::memory_order_relaxed);
    }

    const Buffer& data() const { return wire; }
    std::string_view payload() const { return std::string_view(wire).substr(HEAD_SIZE); }

    /// Messages built from a buffer so far, in the whole process.
    static inline std::atomic<std::size_t> built{0};

private:
    std::string wire;
};

} // namespace testsupport

#endif
