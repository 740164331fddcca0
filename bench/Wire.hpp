#ifndef NETWORKING_BENCH_WIRE_HPP
#define NETWORKING_BENCH_WIRE_HPP

// The wire bytes of one exchange, built by hand for the peers that use no
// library, so that they allocate nothing.

#include "PlatoonCreateNetworkMessage.hpp"

#include <array>

namespace bench {

using Wire = std::array<unsigned char, protocol::PlatoonCreateNetworkMessage::WIRE_SIZE>;

/// What every server of the benchmark accepts each vehicle into.
constexpr protocol::PlatoonId PLATOON = 0x0A0B0C0D;

/// A follower's request for `vehicleId`.
Wire rawRequest(protocol::VehicleId vehicleId);

/// What the servers answer: the caller's vehicle accepted into `platoon`.
Wire rawResponse(const Wire& request, protocol::PlatoonId platoon = PLATOON);

} // namespace bench

#endif
