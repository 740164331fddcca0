#ifndef NETWORKING_DETAIL_SERVER_SERVERENGINE_HPP
#define NETWORKING_DETAIL_SERVER_SERVERENGINE_HPP

#include <networking/Networking.hpp>

#include <boost/asio/post.hpp>

#include <memory>
#include <utility>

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

/// Runs `work` in a handler of `net`'s loop, which keeps the engine's owner
/// (`self`, the server) until it has run. From any thread. Nothing runs when
/// the server is going or the loop has stopped, nor when memory runs out:
/// what `work` does must then happen some other way.
template <typename Work> void postWhileOwned(Networking& net, const std::weak_ptr<void>& self, Work work) noexcept
{
    const auto owner = self.lock();
    if (!owner || net.getIoService().stopped()) {
        return;
    }
    try {
        boost::asio::post(net.getIoService(), [owner, work = std::move(work)]() mutable {
            work();
        });
    } catch (...) {
        // Memory ran out.
    }
}

} // namespace detail
} // namespace networking

#endif
