#include <networking/detail/server/ExchangeSlot.hpp>

#include <utility>

namespace networking {
namespace detail {

ExchangeSlot::ExchangeSlot(ExchangeSlot&& other) noexcept
    : owner(std::move(other.owner)), pool(std::exchange(other.pool, nullptr))
{}

ExchangeSlot& ExchangeSlot::operator=(ExchangeSlot&& other) noexcept
{
    if (this != &other) {
        release();
        owner = std::move(other.owner);
        pool = std::exchange(other.pool, nullptr);
    }
    return *this;
}

void ExchangeSlot::release() noexcept
{
    if (pool == nullptr) {
        return;
    }
    // The owner may be the last reference to the pool: it goes only after
    // the pool has taken the slot back.
    const auto keptAlive = std::move(owner);
    std::exchange(pool, nullptr)->giveBack(keptAlive);
}

} // namespace detail
} // namespace networking
