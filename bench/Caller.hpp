#ifndef NETWORKING_BENCH_CALLER_HPP
#define NETWORKING_BENCH_CALLER_HPP

#include "PlatoonCreateNetworkMessage.hpp"

#include <chrono>
#include <functional>

namespace bench {

/// One caller's exchange: true when it completed with the right answer.
using Caller = std::function<bool(protocol::VehicleId)>;

/// How long one call of a library client may take.
constexpr std::chrono::milliseconds CALL_BUDGET{5000};

} // namespace bench

#endif
