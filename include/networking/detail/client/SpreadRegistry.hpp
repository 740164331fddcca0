#ifndef NETWORKING_DETAIL_CLIENT_SPREADREGISTRY_HPP
#define NETWORKING_DETAIL_CLIENT_SPREADREGISTRY_HPP

// The address lists of a client that spreads its calls, shared by every copy
// of the client and every call path: one per host and port it was asked for,
// one per endpoint list it was given.
//
// A name's list is used for the resolve interval, then resolved again in the
// background, on the loop, while calls go on over the old list; a failed
// resolution keeps the old list until the next interval. An address that
// leaves the list is handed to the registry's `onRemoved`, which closes its
// waiting connections. A background resolution holds its list weakly: a
// client gone meanwhile leaves nothing for it to touch, and the resolver is
// the loop's, gone with the loop.

#include <networking/detail/client/AddressSpread.hpp>
#include <networking/detail/io/Clock.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace networking {
namespace detail {

class SpreadRegistry
{
public:
    using Endpoint = boost::asio::ip::tcp::endpoint;
    using Removed = std::function<void(const Endpoint&)>;

    struct Settings
    {
        SteadyClock::duration resolveInterval;
        SteadyClock::duration connectTimeout;
    };

    explicit SpreadRegistry(Settings settings) : settings(settings) {}

    const Settings& options() const { return settings; }

    /// Called with each address that leaves a name's list, on the loop
    /// thread. Set before the first call.
    void setOnRemoved(Removed removed) { onRemoved = std::make_shared<const Removed>(std::move(removed)); }

    /// The list of `host`:`service`, null before its first resolution (the
    /// call resolves it as it would without spreading, then install()s it).
    /// When the list is due, a resolution starts in the background on `loop`.
    std::shared_ptr<AddressSpread>
    named(const std::string& host, const std::string& service, boost::asio::io_context& loop)
    {
        std::shared_ptr<Named> name;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            const auto found = names.find(keyOf(host, service));
            if (found == names.end()) {
                return nullptr;
            }
            name = found->second;
        }
        refreshIfDue(name, host, service, loop);
        return name->list;
    }

    /// The list of `host`:`service` after its first resolution, to
    /// `endpoints`. A list another call installed meanwhile stays.
    std::shared_ptr<AddressSpread>
    install(const std::string& host, const std::string& service, const std::vector<Endpoint>& endpoints)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        auto& name = names[keyOf(host, service)];
        if (!name) {
            name = std::make_shared<Named>(endpoints, SteadyClock::now(), onRemoved);
        }
        return name->list;
    }

    /// The list that stands for `endpoints` as given to a call.
    std::shared_ptr<AddressSpread> listed(const std::vector<Endpoint>& endpoints)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        auto& list = lists[endpoints];
        if (!list) {
            list = std::make_shared<AddressSpread>(endpoints);
        }
        return list;
    }

    /// How many background resolutions have ended, well or not.
    std::uint64_t resolutionsEnded() const { return ended->load(); }

    /// Where calls went, one entry per address of any list.
    std::vector<AddressCounts> counts() const
    {
        std::vector<std::shared_ptr<AddressSpread>> all;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            for (const auto& name : names) {
                all.push_back(name.second->list);
            }
            for (const auto& list : lists) {
                all.push_back(list.second);
            }
        }
        std::vector<AddressCounts> counts;
        const auto now = SteadyClock::now();
        for (const auto& list : all) {
            list->addCounts(counts, now);
        }
        return counts;
    }

private:
    struct Named
    {
        Named(const std::vector<Endpoint>& endpoints,
              SteadyClock::time_point resolvedAt,
              std::shared_ptr<const Removed> removed)
            : list(std::make_shared<AddressSpread>(endpoints, std::move(removed))), resolvedAt(resolvedAt)
        {}

        const std::shared_ptr<AddressSpread> list;
        std::mutex mutex;
        SteadyClock::time_point resolvedAt; // or last tried
        bool resolving = false;
    };

    static std::string keyOf(const std::string& host, const std::string& service)
    {
        return host + '\n' + service;
    }

    void refreshIfDue(const std::shared_ptr<Named>& name,
                      const std::string& host,
                      const std::string& service,
                      boost::asio::io_context& loop)
    {
        {
            const std::lock_guard<std::mutex> lock(name->mutex);
            if (name->resolving || SteadyClock::now() - name->resolvedAt < settings.resolveInterval) {
                return;
            }
            name->resolving = true;
        }
        std::weak_ptr<Named> weakName = name;
        boost::asio::post(loop, [&loop, weakName, host, service, removed = onRemoved, ended = ended] {
            if (weakName.expired()) {
                return;
            }
            auto resolver = std::make_shared<boost::asio::ip::tcp::resolver>(loop);
            resolver->async_resolve(host,
                                    service,
                                    boost::asio::ip::tcp::resolver::address_configured,
                                    [resolver, weakName, removed, ended](
                                        const boost::system::error_code& error,
                                        const boost::asio::ip::tcp::resolver::results_type& results) {
                                        ++*ended;
                                        const auto name = weakName.lock();
                                        if (!name) {
                                            return;
                                        }
                                        std::vector<Endpoint> left;
                                        if (!error && !results.empty()) {
                                            left = name->list->replace(
                                                std::vector<Endpoint>(results.begin(), results.end()));
                                        }
                                        {
                                            const std::lock_guard<std::mutex> lock(name->mutex);
                                            name->resolvedAt = SteadyClock::now();
                                            name->resolving = false;
                                        }
                                        if (removed && *removed) {
                                            for (const auto& endpoint : left) {
                                                (*removed)(endpoint);
                                            }
                                        }
                                    });
        });
    }

    const Settings settings;
    std::shared_ptr<const Removed> onRemoved;
    const std::shared_ptr<std::atomic<std::uint64_t>> ended = std::make_shared<std::atomic<std::uint64_t>>(0);
    mutable std::mutex mutex;
    std::map<std::string, std::shared_ptr<Named>> names;
    std::map<std::vector<Endpoint>, std::shared_ptr<AddressSpread>> lists;
};

} // namespace detail
} // namespace networking

#endif
