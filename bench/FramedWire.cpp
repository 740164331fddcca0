/*
 * Builds and decodes the length-prefixed frames the raw peers exchange, and makes the payloads
 * they carry.
 */
#include "FramedWire.hpp"

namespace bench {

std::string payloadOf(std::size_t size, std::uint32_t seed)
{
    std::string payload(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // 131 is odd, so seeds that differ modulo 256 differ in every byte; i >> 8 varies the
        // pattern from one 256-byte block to the next.
        payload[i] = static_cast<char>((seed * 131u + i * 7u + (i >> 8)) & 0xFFu);
    }
    return payload;
}

std::vector<unsigned char> frameOf(std::string_view payload)
{
    const auto length = static_cast<std::uint32_t>(payload.size());
    std::vector<unsigned char> frame(FRAME_HEAD_SIZE + payload.size());
    for (std::size_t i = 0; i < FRAME_HEAD_SIZE; ++i) {
        // A length of 258 gives the bytes 0, 0, 1, 2.
        frame[i] = static_cast<unsigned char>((length >> (8 * (FRAME_HEAD_SIZE - 1 - i))) & 0xFFu);
    }
    std::memcpy(frame.data() + FRAME_HEAD_SIZE, payload.data(), payload.size());
    return frame;
}

std::uint32_t frameLength(const unsigned char* head)
{
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < FRAME_HEAD_SIZE; ++i) {
        length = (length << 8) | head[i];
    }
    return length;
}

} // namespace bench
