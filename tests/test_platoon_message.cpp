/*
 * Pins down the nine-byte wire form of PlatoonCreateNetworkMessage: four bytes of vehicle id, one
 * of message type, four of platoon id, both ids with the lowest byte first. Fixed byte examples
 * check encoding and decoding separately, and a sweep over the type codes then checks that the two
 * agree. The remaining tests cover buffers of other lengths, the empty buffer and the factories.
 * Decoded fields are mostly compared through expectFields.
 */
#include "PlatoonCreateNetworkMessage.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using protocol::PlatoonCreateNetworkMessage;
using Buffer = PlatoonCreateNetworkMessage::Buffer;

// Uses EXPECT and not ASSERT, so one failure reports every field that differs. The type is
// compared as int so that a mismatch prints as a number.
void expectFields(const PlatoonCreateNetworkMessage& message,
                  protocol::VehicleId vehicleId,
                  protocol::MessageType messageType,
                  protocol::PlatoonId platoonId)
{
    EXPECT_EQ(message.getVehicleId(), vehicleId);
    EXPECT_EQ(static_cast<int>(message.getMessageType()), static_cast<int>(messageType));
    EXPECT_EQ(message.getPlatoonId(), platoonId);
}

struct WireExample
{
    const char* name;
    PlatoonCreateNetworkMessage message;
    Buffer bytes;
};

TEST(PlatoonMessage, EncodesAndDecodesTheWireExamples)
{
    // Worked through for acceptResponse(258, 772): 258 is 0x0102 and goes out as 02 01 00 00, the
    // type follows as 03, and 772 is 0x0304, giving 04 03 00 00. A follower request carries
    // platoon id 0, hence its four trailing zeros.
    const std::vector<WireExample> examples = {
        {"followerRequest(258)",
         PlatoonCreateNetworkMessage::followerRequest(258),
         {0x02, 0x01, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00}},
        {"acceptResponse(258, 772)",
         PlatoonCreateNetworkMessage::acceptResponse(258, 772),
         {0x02, 0x01, 0x00, 0x00, 0x03, 0x04, 0x03, 0x00, 0x00}},
        {"acceptResponse(1, 42)",
         PlatoonCreateNetworkMessage::acceptResponse(1, 42),
         {0x01, 0x00, 0x00, 0x00, 0x03, 0x2A, 0x00, 0x00, 0x00}},
        // Every bit set: no sign extension on either side.
        {"all ones", PlatoonCreateNetworkMessage(4294967295u, 255, 4294967295u), Buffer(9, 0xFF)},
        {"byte order",
         PlatoonCreateNetworkMessage(0x04030201u, 0x80, 0x80C0E0F0u),
         {0x01, 0x02, 0x03, 0x04, 0x80, 0xF0, 0xE0, 0xC0, 0x80}},
    };
    for (const auto& example : examples) {
        SCOPED_TRACE(example.name);
        EXPECT_EQ(example.message.data(), example.bytes);
        // Decodes the handwritten bytes, not the output of data(), so an encoder and a decoder
        // sharing the same mistake cannot cover for each other.
        expectFields(PlatoonCreateNetworkMessage(example.bytes),
                     example.message.getVehicleId(),
                     example.message.getMessageType(),
                     example.message.getPlatoonId());
    }
}

TEST(PlatoonMessage, RoundTripsEveryTypeCodeAndIdentifier)
{
    const std::vector<uint32_t> identifiers = {
        0u, 1u, 258u, 0x7FFFFFFFu, 0x80000000u, 0x12345678u, std::numeric_limits<uint32_t>::max()};
    // Codes without a name (0, 5..255) are carried unchanged like the named ones.
    for (int type = 0; type <= 255; ++type) {
        for (std::size_t i = 0; i < identifiers.size(); ++i) {
            const uint32_t vehicleId = identifiers[i];
            // Walks the list from the other end, so the two ids differ in every pair but the
            // middle one: vehicle 0 goes with the largest platoon id, 1 with 0x12345678. Swapped
            // fields would show up here.
            const uint32_t platoonId = identifiers[identifiers.size() - 1 - i];
            const PlatoonCreateNetworkMessage original(
                vehicleId, static_cast<protocol::MessageType>(type), platoonId);
            const auto bytes = original.data();
            ASSERT_EQ(bytes.size(), 9u);
            SCOPED_TRACE("type " + std::to_string(type) + ", vehicle " + std::to_string(vehicleId));
            expectFields(PlatoonCreateNetworkMessage(bytes),
                         vehicleId,
                         static_cast<protocol::MessageType>(type),
                         platoonId);
        }
    }
}

TEST(PlatoonMessage, LongerBufferDecodesFromItsFirstNineBytes)
{
    Buffer bytes = PlatoonCreateNetworkMessage::acceptResponse(258, 772).data();
    // Makes 18 bytes in all. The added ones are nonzero and unlike the message, so a decoder that
    // read from the end or let them leak into a field would give other values.
    bytes.insert(bytes.end(), {0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99, 0x88, 0x77});
    expectFields(PlatoonCreateNetworkMessage(bytes), 258, protocol::messageTypes::ACCEPT_RESPONSE, 772);
}

TEST(PlatoonMessage, ShorterBufferIsRejected)
{
    // 8 is the longest length that is still too short; 0 and 1 cover a buffer with nothing in it
    // and one that ends inside the vehicle id.
    for (std::size_t size : {0u, 1u, 8u}) {
        SCOPED_TRACE("size " + std::to_string(size));
        try {
            PlatoonCreateNetworkMessage message{Buffer(size, 0xAB)};
            // Reached only if the constructor did not throw. An exception of another type is not
            // caught below and fails the test as well.
            ADD_FAILURE() << "decoded vehicle " << message.getVehicleId();
        } catch (const std::runtime_error& error) {
            // The full text is compared, so rewording the exception means changing it here too.
            EXPECT_STREQ(
                error.what(),
                "PlatoonCreateNetworkMessage::PlatoonCreateNetworkMessage() given buffer of fewer than 9 "
                "bytes");
        }
    }
}

TEST(PlatoonMessage, EmptyBufferIsNineZerosAndDecodesToZeros)
{
    const Buffer empty = PlatoonCreateNetworkMessage::emptyBuffer();
    EXPECT_EQ(empty, Buffer(9, 0));
    // Type 0 has no named code, so a decoded empty buffer cannot be taken for one of the four real
    // requests or responses.
    expectFields(PlatoonCreateNetworkMessage(empty), 0, 0, 0);
}

TEST(PlatoonMessage, FactoriesSetTheirTypeCodes)
{
    using namespace protocol::messageTypes;
    expectFields(PlatoonCreateNetworkMessage::followerRequest(4294967295u), 4294967295u, FOLLOWER_REQUEST, 0);
    expectFields(PlatoonCreateNetworkMessage::leaderRequest(7, 99), 7, LEADER_REQUEST, 99);
    expectFields(
        PlatoonCreateNetworkMessage::acceptResponse(8, 4294967295u), 8, ACCEPT_RESPONSE, 4294967295u);

    // Only the vehicle id and the type are checked for a rejection; its platoon id is left open
    // here.
    const auto reject = PlatoonCreateNetworkMessage::rejectResponse(9);
    EXPECT_EQ(reject.getVehicleId(), 9u);
    EXPECT_EQ(reject.getMessageType(), REJECT_RESPONSE);

    // The codes are the ones on the wire, not just distinct values.
    EXPECT_EQ(LEADER_REQUEST, 1);
    EXPECT_EQ(FOLLOWER_REQUEST, 2);
    EXPECT_EQ(ACCEPT_RESPONSE, 3);
    EXPECT_EQ(REJECT_RESPONSE, 4);
}

} // namespace
