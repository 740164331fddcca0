#ifndef NETWORKING_DETAIL_SERVER_SERVERENGINE_HPP
#define NETWORKING_DETAIL_SERVER_SERVERENGINE_HPP

#include <memory>

namespace networking {
namespace detail {

/// How a server takes connections off its acceptor and runs their exchanges:
/// one at a time (SerialServerEngine.hpp) or overlapping
/// (OverlappingServerEngine.hpp). The server owns its engine and calls it
/// with the mutex of its ServerState held.
class ServerEngine
{
public:
    virtual ~ServerEngine() = default;

    /// The acceptor of a new generation listens: start accepting. `owner`
    /// keeps the engine alive; every handler the engine queues holds it.
    /// Throws what arming the first accept throws.
    virtual void startLocked(const std::shared_ptr<void>& owner) = 0;

    /// The current generation has ended.
    virtual void stopLocked() noexcept = 0;
};

} // namespace detail
} // namespace networking

#endif
