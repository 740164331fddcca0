#ifndef NETWORKING_DETAIL_SERVER_ACCEPTPAUSE_HPP
#define NETWORKING_DETAIL_SERVER_ACCEPTPAUSE_HPP

#include <networking/detail/io/Clock.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <utility>

namespace networking {
namespace detail {

/// The wait of a server between accepts that found a shortage. The pending
/// connection stays in the backlog, so the listening socket stays readable:
/// the server waits on a timer instead, for a pause that starts at 10 ms and
/// doubles up to 1 s. One episode of shortage lasts from its first failed
/// accept to the first that succeeds, or to end(); only its first failure is
/// reported.
///
/// Called with the server's mutex held, from any thread: the mutex is what
/// keeps the timer's operations apart.
class AcceptPause
{
public:
    explicit AcceptPause(boost::asio::io_context& ioService) : timer(ioService) {}

    /// A shortage met: true when it starts an episode, and so is to be
    /// reported. `retry` runs on the loop thread after the pause, with
    /// operation_aborted when end() came first.
    template <typename Handler> bool pause(Handler&& retry)
    {
        const bool starts = !inEpisode;
        inEpisode = true;
        timer.expires_after(next);
        timer.async_wait(std::forward<Handler>(retry));
        next = next * 2 < LONGEST ? next * 2 : LONGEST;
        return starts;
    }

    /// An accept succeeded: the episode, if any, is over.
    void succeeded() noexcept
    {
        inEpisode = false;
        next = SHORTEST;
    }

    /// stop() or advertiseService(): the episode is over and a pause in
    /// progress ends at once.
    void end() noexcept;

private:
    static constexpr SteadyClock::duration SHORTEST = std::chrono::milliseconds(10);
    static constexpr SteadyClock::duration LONGEST = std::chrono::seconds(1);

    boost::asio::steady_timer timer;
    SteadyClock::duration next = SHORTEST;
    bool inEpisode = false;
};

} // namespace detail
} // namespace networking

#endif
