#ifndef NETWORKING_FUZZ_FUZZINPUT_HPP
#define NETWORKING_FUZZ_FUZZINPUT_HPP

// A fuzz input as the targets read it: its first bytes (the head) choose how
// the run goes, the rest (the payload) is what the fake peer sends. A
// shorter input reads as zeros where its head is missing.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzzsupport {

using Bytes = std::vector<unsigned char>;

template <std::size_t HEAD_SIZE> struct FuzzInput
{
    std::array<std::uint8_t, HEAD_SIZE> head{};
    Bytes payload;

    FuzzInput(const std::uint8_t* data, std::size_t size)
    {
        const std::size_t inHead = size < HEAD_SIZE ? size : HEAD_SIZE;
        for (std::size_t i = 0; i < inHead; ++i) {
            head[i] = data[i];
        }
        payload.assign(data + inHead, data + size);
    }
};

/// How a peer hands over its payload, from one byte of the head: bits 0-4
/// the size of each piece (0: all at once), bits 5-7 the pause after each
/// piece in steps of 250 µs. The pauses of one run add up to at most
/// MAX_PAUSES, after which the rest goes at once, so that no run is long.
struct Delivery
{
    static constexpr std::chrono::microseconds PAUSE_STEP{250};
    static constexpr std::chrono::milliseconds MAX_PAUSES{50};

    std::size_t pieceSize = 0;
    std::chrono::microseconds pause{0};

    static Delivery from(std::uint8_t choice)
    {
        return Delivery{static_cast<std::size_t>(choice & 0x1f), PAUSE_STEP * (choice >> 5)};
    }

    /// Calls `send(data, size)` for each piece, in order, and `rest(pause)`
    /// between them, as long as both return true; true when all went.
    template <typename Send, typename Rest> bool deliver(const Bytes& payload, Send send, Rest rest) const
    {
        std::chrono::microseconds paused{0};
        std::size_t sent = 0;
        while (sent < payload.size()) {
            std::size_t size = payload.size() - sent;
            if (pieceSize != 0 && size > pieceSize && paused < MAX_PAUSES) {
                size = pieceSize;
            }
            if (!send(payload.data() + sent, size)) {
                return false;
            }
            sent += size;
            if (sent < payload.size() && pause.count() > 0 && paused < MAX_PAUSES) {
                paused += pause;
                if (!rest(pause)) {
                    return false;
                }
            }
        }
        return true;
    }
};

} // namespace fuzzsupport

#endif
