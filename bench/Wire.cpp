/*
 * Builds the 9-byte request and response in fixed arrays, writing each 32-bit id low byte first
 * whatever the host's byte order.
 */
#include "Wire.hpp"

#include <cstddef>
#include <cstdint>

namespace bench {
namespace {

void put32(Wire& wire, std::size_t offset, std::uint32_t value)
{
    for (std::size_t i = 0; i < 4; ++i) {
        // 0x0A0B0C0D goes out as 0D 0C 0B 0A.
        wire[offset + i] = static_cast<unsigned char>((value >> (8 * i)) & 0xFFu);
    }
}

} // namespace

Wire rawRequest(protocol::VehicleId vehicleId)
{
    Wire wire{};
    put32(wire, 0, vehicleId);
    wire[4] = protocol::messageTypes::FOLLOWER_REQUEST;
    return wire;
}

Wire rawResponse(const Wire& request, protocol::PlatoonId platoon)
{
    Wire wire = request;
    wire[4] = protocol::messageTypes::ACCEPT_RESPONSE;
    put32(wire, 5, platoon);
    return wire;
}

} // namespace bench
