/*
 * Runs a callback when a timeout or a steady-clock deadline passes, unless disable() comes first.
 * Both ways of starting set the expiry, then share wait().
 */
#include <networking/Utils.hpp>

namespace networking {
namespace utils {

DeadlineTimer::DeadlineTimer(PrivateTag, boost::asio::io_context& ioService) : timer(ioService) {}

DeadlineTimer::Ptr DeadlineTimer::create(boost::asio::io_context& ioService)
{
    return std::make_shared<DeadlineTimer>(PrivateTag{}, ioService);
}

void DeadlineTimer::asyncWait(const boost::posix_time::time_duration& timeout, TimeoutCallback callback)
{
    // Setting a new expiry cancels a wait still pending, whose callback then does not run.
    timer.expires_after(networking::detail::toSteadyDuration(timeout));
    wait(std::move(callback));
}

void DeadlineTimer::asyncWaitUntil(std::chrono::steady_clock::time_point deadline, TimeoutCallback callback)
{
    timer.expires_at(deadline);
    wait(std::move(callback));
}

void DeadlineTimer::wait(TimeoutCallback callback)
{
    // The handler holds a reference, so the timer lives until it has run; this needs the
    // shared_ptr that create() makes.
    auto self = shared_from_this();
    timer.async_wait(
        [self = std::move(self), callback = std::move(callback)](const boost::system::error_code& error) {
            // The flag also stops an expiry that was already queued when
            // disable() cancelled the wait.
            if (error || !self->enabled.load()) {
                return;
            }
            callback();
        });
}

void DeadlineTimer::disable()
{
    enabled.store(false);
    timer.cancel();
}

} // namespace utils
} // namespace networking
