#ifndef NETWORKING_BENCH_FRAMEDWIRE_HPP
#define NETWORKING_BENCH_FRAMEDWIRE_HPP

// The wire of the byte-message section, built by hand for the peers that use
// no library: a 4-byte big-endian length, then that many bytes (the wire form
// of networking::message::Bytes). A raw peer reads the head, then a buffer
// of the length it announces, as a reader of messages of any length must.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

constexpr std::size_t FRAME_HEAD_SIZE = 4;

/// The longest frame a raw peer reads, head included: the library's default
/// limit on a message of any length.
constexpr std::size_t FRAME_LIMIT = 4194304;

/// `size` bytes that depend on `seed`, so that an answer meant for another
/// caller differs from the one expected.
std::string payloadOf(std::size_t size, std::uint32_t seed);

/// The head and `payload`, ready to be written in one piece.
std::vector<unsigned char> frameOf(std::string_view payload);

/// The length a head announces.
std::uint32_t frameLength(const unsigned char* head);

/// One received frame, head and payload in one buffer, so that an echo
/// writes it back as it came.
struct Frame
{
    std::unique_ptr<unsigned char[]> bytes; // not zeroed: the read fills it
    std::size_t size = 0;

    bool operator==(const std::vector<unsigned char>& expected) const
    {
        return size == expected.size() && std::memcmp(bytes.get(), expected.data(), size) == 0;
    }
};

/// Reads one frame with `readFull(data, size)` (false when that failed):
/// the head, then what it announces. False on a failed read or a frame
/// longer than FRAME_LIMIT, which is refused before its buffer is made.
template <typename ReadFull> bool readFrame(ReadFull readFull, Frame& frame)
{
    unsigned char head[FRAME_HEAD_SIZE];
    if (!readFull(head, sizeof head)) {
        return false;
    }
    const std::size_t length = frameLength(head);
    if (length > FRAME_LIMIT - FRAME_HEAD_SIZE) {
        return false;
    }
    frame.size = FRAME_HEAD_SIZE + length;
    frame.bytes.reset(new unsigned char[frame.size]);
    std::memcpy(frame.bytes.get(), head, sizeof head);
    return readFull(frame.bytes.get() + FRAME_HEAD_SIZE, length);
}

} // namespace bench

#endif
