#ifndef NETWORKING_DETAIL_SERVER_KEPTCONNECTIONHOST_HPP
#define NETWORKING_DETAIL_SERVER_KEPTCONNECTIONHOST_HPP

#include <networking/detail/server/KeptConnectionRules.hpp>
#include <networking/detail/server/WaitingConnections.hpp>

#include <memory>

namespace networking {
namespace detail {

/// What a kept connection asks of the engine that serves it (one exchange at
/// a time or overlapping), of type Connection. Loop thread.
template <typename Connection> class KeptConnectionHost
{
public:
    explicit KeptConnectionHost(const KeptConnectionRules& rules) : rules(rules) {}

    /// The connections waiting between exchanges.
    virtual WaitingConnections& waitingConnections() noexcept = 0;

    /// True while `generation` serves: a connection of an ended one takes
    /// no other request.
    virtual bool serving(unsigned long generation) noexcept = 0;

    /// The next request of `connection` has come: its exchange runs when
    /// the engine lets it (a free slot, no other exchange in progress), or,
    /// its generation ended, the connection closes. `owner` keeps the engine.
    virtual void nextRequestCame(const std::shared_ptr<Connection>& connection,
                                 const std::shared_ptr<void>& owner) noexcept = 0;

    const KeptConnectionRules rules;

protected:
    ~KeptConnectionHost() = default;
};

} // namespace detail
} // namespace networking

#endif
