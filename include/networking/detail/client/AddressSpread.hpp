#ifndef NETWORKING_DETAIL_CLIENT_ADDRESSSPREAD_HPP
#define NETWORKING_DETAIL_CLIENT_ADDRESSSPREAD_HPP

// The addresses one name (or one endpoint list) stands for, as a client that
// spreads its calls sees them: the order each call tries them in, and which
// are set aside after a failure.
//
// Each call starts at the next address in turn (round robin over those not
// set aside). An address whose connect failed, or whose connection failed
// before any byte of a response, is set aside: no call starts with it for a
// pause that starts at FIRST_PAUSE and doubles up to LONGEST_PAUSE, each with
// a jitter of +-PAUSE_JITTER, and ends at the first success. When a pause is
// over, one call (the probe) tries the address first; the others keep away
// until that call knows, so that a dead address costs one attempt per pause.
// Addresses set aside come last in every order, soonest back first: a call
// whose other addresses all fail still tries them, and a list that is all
// set aside never turns into no service.
//
// Every member may be called from any thread; `now` is passed in so that the
// rules can be followed step by step.

#include <networking/detail/io/Clock.hpp>

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

namespace networking {
namespace detail {

/// Where calls went, per address.
struct AddressCounts
{
    boost::asio::ip::tcp::endpoint endpoint;
    std::uint64_t calls = 0;    // attempts that went to it
    std::uint64_t failures = 0; // of those, the ones that failed
    bool setAside = false;      // now
};

class AddressSpread
{
public:
    using Endpoint = boost::asio::ip::tcp::endpoint;

    static constexpr std::chrono::milliseconds FIRST_PAUSE{1000};
    static constexpr std::chrono::milliseconds LONGEST_PAUSE{30000};
    static constexpr double PAUSE_JITTER = 0.2;

    /// Called with an address that left the list when a call that went
    /// there ends well afterwards (its connection may have been kept).
    using Left = std::function<void(const Endpoint&)>;

    explicit AddressSpread(const std::vector<Endpoint>& endpoints, std::shared_ptr<const Left> left = nullptr)
        : onLeft(std::move(left)), jitter(std::random_device()())
    {
        replaceLocked(endpoints);
    }

    /// The order one call tries the addresses in (see above). Empty for an
    /// empty list.
    std::vector<Endpoint> orderFor(SteadyClock::time_point now)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        std::vector<Endpoint> order;
        order.reserve(entries.size());
        const Entry* probe = nullptr;
        std::vector<const Entry*> usable;
        std::vector<const Entry*> aside;
        for (auto& entry : entries) {
            if (entry.pause == SteadyClock::duration::zero()) {
                usable.push_back(&entry);
            } else if (!probe && !entry.probing && entry.until <= now) {
                entry.probing = true;
                probe = &entry;
            } else {
                aside.push_back(&entry);
            }
        }
        if (probe) {
            order.push_back(probe->endpoint);
        }
        if (!usable.empty()) {
            const std::size_t start = next++ % usable.size();
            for (std::size_t i = 0; i < usable.size(); ++i) {
                order.push_back(usable[(start + i) % usable.size()]->endpoint);
            }
        }
        std::stable_sort(aside.begin(), aside.end(), [](const Entry* left, const Entry* right) {
            return left->until < right->until;
        });
        for (const Entry* entry : aside) {
            order.push_back(entry->endpoint);
        }
        return order;
    }

    /// An attempt reached the server at `endpoint` (it answered, or failed
    /// only after it started to): its pause, if any, is over.
    void reached(const Endpoint& endpoint, bool callFailed)
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            if (Entry* entry = find(endpoint)) {
                ++entry->calls;
                entry->failures += callFailed ? 1 : 0;
                entry->pause = SteadyClock::duration::zero();
                entry->probing = false;
                return;
            }
        }
        // The address left while the call ran: what the call kept of it goes
        // too (the list's own hand-over may have come before).
        if (onLeft && *onLeft) {
            (*onLeft)(endpoint);
        }
    }

    /// An attempt failed in a way that says nothing of the server (the
    /// call's budget ran out while it connected): nothing changes but the
    /// counts, and a probe it was is left to the next call.
    void inconclusive(const Endpoint& endpoint)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (Entry* entry = find(endpoint)) {
            ++entry->calls;
            ++entry->failures;
            entry->probing = false;
        }
    }

    /// The attempt at `endpoint` failed to connect, or its connection
    /// failed before any byte of a response: the address is set aside for
    /// the next pause. A failure while it is set aside already (calls that
    /// were under way, or that tried it anyway) leaves the pause as it is:
    /// one outage lengthens it once per pause, whatever the calls in flight.
    void setAside(const Endpoint& endpoint, SteadyClock::time_point now)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        Entry* entry = find(endpoint);
        if (!entry) {
            return;
        }
        ++entry->calls;
        ++entry->failures;
        if (entry->pause != SteadyClock::duration::zero() && entry->until > now && !entry->probing) {
            return; // an attempt that began before the address was set aside
        }
        entry->probing = false;
        if (entry->pause == SteadyClock::duration::zero()) {
            entry->pause = FIRST_PAUSE;
        } else {
            entry->pause = std::min<SteadyClock::duration>(entry->pause * 2, LONGEST_PAUSE);
        }
        std::uniform_real_distribution<double> spread(1.0 - PAUSE_JITTER, 1.0 + PAUSE_JITTER);
        const auto jittered = std::chrono::duration_cast<SteadyClock::duration>(
            std::chrono::duration<double, SteadyClock::period>(static_cast<double>(entry->pause.count()) *
                                                               spread(jitter)));
        entry->until = now + jittered;
    }

    /// When the pause of `endpoint` ends; nothing when it is not set aside
    /// (or not in the list).
    std::optional<SteadyClock::time_point> setAsideUntil(const Endpoint& endpoint) const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        for (const auto& entry : entries) {
            if (entry.endpoint == endpoint && entry.pause != SteadyClock::duration::zero()) {
                return entry.until;
            }
        }
        return std::nullopt;
    }

    /// The list becomes `endpoints`: an address that stays keeps its state,
    /// one that is new starts afresh. Returns the addresses that left.
    std::vector<Endpoint> replace(const std::vector<Endpoint>& endpoints)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return replaceLocked(endpoints);
    }

    std::vector<Endpoint> endpoints() const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        std::vector<Endpoint> all;
        for (const auto& entry : entries) {
            all.push_back(entry.endpoint);
        }
        return all;
    }

    /// Adds this list's counts to `counts`, one entry per address.
    void addCounts(std::vector<AddressCounts>& counts, SteadyClock::time_point now) const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        for (const auto& entry : entries) {
            auto same = std::find_if(counts.begin(), counts.end(), [&](const AddressCounts& known) {
                return known.endpoint == entry.endpoint;
            });
            if (same == counts.end()) {
                counts.push_back(AddressCounts{entry.endpoint, 0, 0, false});
                same = counts.end() - 1;
            }
            same->calls += entry.calls;
            same->failures += entry.failures;
            same->setAside =
                same->setAside || (entry.pause != SteadyClock::duration::zero() && entry.until > now);
        }
    }

private:
    struct Entry
    {
        Endpoint endpoint;
        SteadyClock::duration pause = SteadyClock::duration::zero(); // zero: not set aside
        SteadyClock::time_point until;
        bool probing = false;
        std::uint64_t calls = 0;
        std::uint64_t failures = 0;
    };

    Entry* find(const Endpoint& endpoint)
    {
        for (auto& entry : entries) {
            if (entry.endpoint == endpoint) {
                return &entry;
            }
        }
        return nullptr;
    }

    // A name may resolve to the same address twice: it is one address.
    std::vector<Endpoint> replaceLocked(const std::vector<Endpoint>& endpoints)
    {
        std::vector<Entry> fresh;
        for (const auto& endpoint : endpoints) {
            const bool twice = std::any_of(fresh.begin(), fresh.end(), [&](const Entry& entry) {
                return entry.endpoint == endpoint;
            });
            if (twice) {
                continue;
            }
            if (Entry* known = find(endpoint)) {
                fresh.push_back(*known);
            } else {
                Entry entry;
                entry.endpoint = endpoint;
                fresh.push_back(entry);
            }
        }
        std::vector<Endpoint> left;
        for (const auto& entry : entries) {
            const bool stays = std::any_of(fresh.begin(), fresh.end(), [&](const Entry& kept) {
                return kept.endpoint == entry.endpoint;
            });
            if (!stays) {
                left.push_back(entry.endpoint);
            }
        }
        entries = std::move(fresh);
        return left;
    }

    const std::shared_ptr<const Left> onLeft;
    mutable std::mutex mutex;
    std::vector<Entry> entries;
    std::size_t next = 0;
    std::minstd_rand jitter;
};

} // namespace detail
} // namespace networking

#endif
