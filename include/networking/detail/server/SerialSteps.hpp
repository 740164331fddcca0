#ifndef NETWORKING_DETAIL_SERVER_SERIALSTEPS_HPP
#define NETWORKING_DETAIL_SERVER_SERIALSTEPS_HPP

#include <deque>
#include <functional>

namespace networking {
namespace detail {

/// Runs the request callbacks of one server one after another, on its loop
/// thread. A callback that turns the loop itself (a blocking call on the same
/// Networking) lets other handlers run inside it; a step that arrives then
/// waits here until the running one has returned. Loop thread only.
class SerialSteps
{
public:
    using Step = std::function<void()>;

    /// Runs `step` now, or after the step in progress when called inside
    /// one. Steps must not throw. Throws only when a waiting step cannot be
    /// queued (std::bad_alloc), and then runs nothing.
    void run(Step step);

private:
    void runNow(const Step& step);

    bool busy = false;
    std::deque<Step> waiting;
};

} // namespace detail
} // namespace networking

#endif
