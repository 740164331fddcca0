/*
 * Pins the framing of a message: four bytes of big-endian length, then the payload. Payloads go to
 * the wire form through of() and data() and come back through the constructor and payload(), while
 * remainingSize() reads a head on its own. The other tests cover the buffers and lengths that are
 * refused, down to the text of the exception, and equality.
 */
#include <networking/Bytes.hpp>

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace {

using networking::message::Bytes;
using Buffer = Bytes::Buffer;

// Returns a copy by value, because data() hands out a reference into a message that here is a
// temporary.
Buffer wireOf(std::string_view payload)
{
    return Bytes::of(payload).data();
}

TEST(Bytes, TheWireFormIsABigEndianLengthAndThePayload)
{
    EXPECT_EQ(wireOf(""), (Buffer{0, 0, 0, 0}));
    EXPECT_EQ(wireOf("abc"), (Buffer{0, 0, 0, 3, 'a', 'b', 'c'}));
    // 0x012C is 300, so the length fills two bytes of the head and their order shows: 0, 0, 1,
    // 0x2C, where a little-endian head would begin with 0x2C.
    const std::string longer(0x012C, 'x');
    const auto wire = wireOf(longer);
    ASSERT_EQ(wire.size(), 4u + 0x012C);
    EXPECT_EQ((Buffer(wire.begin(), wire.begin() + 4)), (Buffer{0, 0, 0x01, 0x2C}));
    EXPECT_EQ(Bytes::of(longer).payload(), longer);

    // Any byte is payload, zero and high bytes too.
    const std::string binary("\0\xff\x80z\0", 5);
    // The string was built with an explicit count of 5, since a plain C string would have ended at
    // its leading zero.
    EXPECT_EQ(Bytes::of(binary).payload(), binary);
    EXPECT_EQ(Bytes::of(binary).payload().size(), 5u);
}

TEST(Bytes, TheHeadAnnouncesWhatFollowsIt)
{
    const struct
    {
        Buffer head;
        std::size_t remaining;
    } cases[] = {
        {{0, 0, 0, 0}, 0},
        {{0, 0, 0, 1}, 1},
        {{0x01, 0x02, 0x03, 0x04}, 0x01020304},
        {{0x80, 0, 0, 0}, 0x80000000u},
        {{0xFF, 0xFF, 0xFF, 0xFF}, 4294967295u},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Bytes::remainingSize(c.head), c.remaining);
    }
    EXPECT_EQ(Bytes::emptyBuffer(), (Buffer{0, 0, 0, 0}));
    EXPECT_EQ(Bytes::remainingSize(Bytes::emptyBuffer()), 0u);
}

TEST(Bytes, AnEmptyMessageIsAHeadOfZero)
{
    const Bytes empty;
    EXPECT_EQ(empty.data(), (Buffer{0, 0, 0, 0}));
    EXPECT_TRUE(empty.payload().empty());
    EXPECT_EQ(empty, Bytes::of(""));
}

TEST(Bytes, AMessageIsTheBufferItWasMadeFrom)
{
    Buffer wire{0, 0, 0, 2, 'h', 'i'};
    // Taken before the move, so that the same address afterwards shows that the message took over
    // the storage instead of copying it.
    const auto* storage = wire.data();
    const Bytes message(std::move(wire));

    static_assert(std::is_same<decltype(message.data()), const Buffer&>::value,
                  "data() returns the wire form itself");
    EXPECT_EQ(message.data().data(), storage);
    // The payload is a view into that same storage, starting just past the 4 bytes of the head.
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(message.payload().data()), storage + 4);
    EXPECT_EQ(message.payload(), "hi");
    EXPECT_EQ(Bytes(message.data()), message);
}

TEST(Bytes, ABufferThatIsNoMessageIsRefused)
{
    const std::string shortText = "message::Bytes::Bytes() given a buffer of fewer than 4 bytes";
    const std::string inconsistentText =
        "message::Bytes::Bytes() given a buffer whose length is not the one its head announces";
    // The row announcing 256 has the head 0, 0, 1, 0 and one byte of payload: a reader that
    // ignored the place of the 1 would find it consistent.
    const struct
    {
        const char* name;
        Buffer wire;
        const std::string& text;
    } cases[] = {
        {"empty", {}, shortText},
        {"three bytes", {0, 0, 0}, shortText},
        {"a head announcing 1, no payload", {0, 0, 0, 1}, inconsistentText},
        {"a head announcing 0, one byte", {0, 0, 0, 0, 'x'}, inconsistentText},
        {"a head announcing 256, one byte", {0, 0, 1, 0, 'x'}, inconsistentText},
        {"a head announcing 2^32 - 1, one byte", {0xFF, 0xFF, 0xFF, 0xFF, 'x'}, inconsistentText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            Bytes{Buffer(c.wire)};
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(error.what(), c.text);
        }
    }

    try {
        Bytes::remainingSize(Buffer{0, 0, 1});
        ADD_FAILURE() << "a short head was read";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "message::Bytes::remainingSize() given a head of fewer than 4 bytes");
    }
}

// A payload the head cannot announce: 2^32 bytes of address space, reserved
// and never touched, so that nothing of it is ever resident.
TEST(Bytes, APayloadBeyondWhatTheHeadAnnouncesIsALengthError)
{
    // One more than 4294967295, the largest length four bytes can hold. The shift needs a
    // std::size_t wider than 32 bits.
    constexpr std::size_t tooLong = std::size_t(1) << 32;
    void* reserved = ::mmap(nullptr, tooLong, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(reserved, MAP_FAILED);
    try {
        // The view carries just a pointer and a length, so the refusal must come from the length,
        // before a byte of the payload is read.
        Bytes::of(std::string_view(static_cast<const char*>(reserved), tooLong));
        ADD_FAILURE() << "a payload of 2^32 bytes was taken";
    } catch (const std::length_error& error) {
        EXPECT_STREQ(error.what(), "message::Bytes::of() given a payload of more than 4294967295 bytes");
    }
    ::munmap(reserved, tooLong);
}

TEST(Bytes, MessagesAreEqualWhenTheirPayloadsAre)
{
    EXPECT_EQ(Bytes::of("same"), Bytes::of("same"));
    EXPECT_FALSE(Bytes::of("same") != Bytes::of("same"));
    // The last pair differs in length alone: an empty payload against a single zero byte.
    const struct
    {
        std::string_view left;
        std::string_view right;
    } different[] = {
        {"same", "Same"},
        {"same", "sam"},
        {"", std::string_view("\0", 1)},
    };
    for (const auto& c : different) {
        EXPECT_NE(Bytes::of(c.left), Bytes::of(c.right)) << c.left << " / " << c.right;
        EXPECT_FALSE(Bytes::of(c.left) == Bytes::of(c.right));
    }
}

} // namespace
