#ifndef NETWORKING_DETAIL_SERVER_SERVERSTATE_HPP
#define NETWORKING_DETAIL_SERVER_SERVERSTATE_HPP

#include <networking/detail/server/ServerCounters.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <mutex>

namespace networking {
namespace detail {

/// What a server and its engine share: the listening socket and the current
/// advertisement, under one mutex, and the counters, which need none.
///
/// Every advertiseService() and stop() starts a new generation. An accept of
/// an older generation is dropped unreported, and an exchange of one still
/// reports its own failure but arms no accept of its own.
template <typename Callbacks> struct ServerState
{
    using CallbacksPtr = std::shared_ptr<const Callbacks>;

    explicit ServerState(boost::asio::io_context& ioService) : acceptor(ioService) {}

    /// Called with the mutex held.
    bool isCurrentLocked(unsigned long armedGeneration) const
    {
        return running && armedGeneration == generation;
    }

    /// The callbacks of `armedGeneration`, or null once it has ended.
    CallbacksPtr callbacksOf(unsigned long armedGeneration) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return isCurrentLocked(armedGeneration) ? current : nullptr;
    }

    mutable std::mutex mutex;
    CallbacksPtr current;
    boost::asio::ip::tcp::acceptor acceptor;
    bool running = false;
    unsigned long generation = 0;
    ServerCounters counters;
};

} // namespace detail
} // namespace networking

#endif
