#ifndef NETWORKING_DETAIL_SERVER_EXCHANGESLOT_HPP
#define NETWORKING_DETAIL_SERVER_EXCHANGESLOT_HPP

#include <memory>

namespace networking {
namespace detail {

/// Where the slots of overlapping exchanges come from and go back to.
class SlotPool
{
public:
    /// Takes back one slot. `owner` keeps the pool alive, for a handler the
    /// pool may queue to use the room.
    virtual void giveBack(const std::shared_ptr<void>& owner) noexcept = 0;

protected:
    ~SlotPool() = default;
};

/// The right of one exchange to run: taken when its connection is accepted,
/// given back exactly once, when the exchange ends, fails to start or is
/// destroyed unrun, whichever comes first.
class ExchangeSlot
{
public:
    ExchangeSlot() noexcept = default;
    /// For a slot that `pool` has already counted as taken.
    ExchangeSlot(std::shared_ptr<void> owner, SlotPool* pool) noexcept : owner(std::move(owner)), pool(pool) {}
    ExchangeSlot(ExchangeSlot&& other) noexcept;
    ExchangeSlot& operator=(ExchangeSlot&& other) noexcept;
    ExchangeSlot(const ExchangeSlot&) = delete;
    ExchangeSlot& operator=(const ExchangeSlot&) = delete;
    ~ExchangeSlot() { release(); }

    /// Gives the slot back, if still held.
    void release() noexcept;

    /// What keeps the pool alive while the slot is held.
    const std::shared_ptr<void>& poolOwner() const noexcept { return owner; }

private:
    std::shared_ptr<void> owner;
    SlotPool* pool = nullptr;
};

} // namespace detail
} // namespace networking

#endif
