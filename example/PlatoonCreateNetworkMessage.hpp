#ifndef PROTOCOL_PLATOONCREATENETWORKMESSAGE_HPP
#define PROTOCOL_PLATOONCREATENETWORKMESSAGE_HPP

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace protocol {

using VehicleId = uint32_t;
using MessageType = uint8_t;
using PlatoonId = uint32_t;

namespace messageTypes {
const MessageType LEADER_REQUEST = 1;
const MessageType FOLLOWER_REQUEST = 2;
const MessageType ACCEPT_RESPONSE = 3;
const MessageType REJECT_RESPONSE = 4;
} // namespace messageTypes

/// A vehicle's platoon negotiation message. On the wire it is 9 bytes:
/// vehicleId (4, little-endian), messageType (1), platoonId (4, little-endian).
class PlatoonCreateNetworkMessage
{
public:
    using Buffer = std::vector<unsigned char>;

    static constexpr std::size_t WIRE_SIZE = 9;

    /// Vehicle 0, type 0, platoon 0: what a failed asynchronous call hands over.
    PlatoonCreateNetworkMessage() = default;

    PlatoonCreateNetworkMessage(VehicleId vehicleId, MessageType messageType, PlatoonId platoonId)
        : vehicleId(vehicleId), messageType(messageType), platoonId(platoonId)
    {}

    /// Decodes the first 9 bytes of `buffer`; later bytes are ignored.
    /// Throws std::runtime_error when `buffer` holds fewer than 9 bytes.
    explicit PlatoonCreateNetworkMessage(Buffer buffer)
    {
        if (buffer.size() < WIRE_SIZE) {
            throw std::runtime_error("PlatoonCreateNetworkMessage::PlatoonCreateNetworkMessage() given "
                                     "buffer of fewer than 9 bytes");
        }
        vehicleId = decode32(buffer, 0);
        messageType = buffer[4];
        platoonId = decode32(buffer, 5);
    }

    static PlatoonCreateNetworkMessage followerRequest(VehicleId vehicleId)
    {
        return PlatoonCreateNetworkMessage(vehicleId, messageTypes::FOLLOWER_REQUEST, 0);
    }

    static PlatoonCreateNetworkMessage leaderRequest(VehicleId vehicleId, PlatoonId platoonId)
    {
        return PlatoonCreateNetworkMessage(vehicleId, messageTypes::LEADER_REQUEST, platoonId);
    }

    /// A rejection carries no platoon: its platoonId is 0.
    static PlatoonCreateNetworkMessage rejectResponse(VehicleId vehicleId)
    {
        return PlatoonCreateNetworkMessage(vehicleId, messageTypes::REJECT_RESPONSE, 0);
    }

    static PlatoonCreateNetworkMessage acceptResponse(VehicleId vehicleId, PlatoonId platoonId)
    {
        return PlatoonCreateNetworkMessage(vehicleId, messageTypes::ACCEPT_RESPONSE, platoonId);
    }

    /// 9 zero bytes: the size of one message on the wire.
    static Buffer emptyBuffer() { return Buffer(WIRE_SIZE, 0); }

    VehicleId getVehicleId() const { return vehicleId; }
    MessageType getMessageType() const { return messageType; }
    PlatoonId getPlatoonId() const { return platoonId; }

    /// The 9 wire bytes, built by shifts so they are the same on every host.
    Buffer data() const
    {
        Buffer buffer = emptyBuffer();
        encode32(buffer, 0, vehicleId);
        buffer[4] = messageType;
        encode32(buffer, 5, platoonId);
        return buffer;
    }

private:
    static void encode32(Buffer& buffer, std::size_t offset, uint32_t value)
    {
        for (std::size_t i = 0; i < 4; ++i) {
            buffer[offset + i] = static_cast<unsigned char>((value >> (8 * i)) & 0xFFu);
        }
    }

    static uint32_t decode32(const Buffer& buffer, std::size_t offset)
    {
        uint32_t value = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            value |= static_cast<uint32_t>(buffer[offset + i]) << (8 * i);
        }
        return value;
    }

    VehicleId vehicleId = 0;
    MessageType messageType = 0;
    PlatoonId platoonId = 0;
};

} // namespace protocol

#endif
