#include <networking/Networking.hpp>

namespace networking {

Networking::Networking()
{
    // The guard exists before the thread starts, so run() never finds the
    // loop without work and returns early.
    work = std::make_unique<WorkGuard>(boost::asio::make_work_guard(ioService));
    thread = std::thread([this] {
        ioService.run();
    });
}

Networking::~Networking()
{
    work.reset();
    ioService.stop();
    thread.join();
}

void Networking::waitUntil(Condition condition)
{
    if (ioService.get_executor().running_in_this_thread()) {
        while (!ioService.stopped() && !condition()) {
            ioService.run_one();
        }
        return;
    }
    // A pure busy wait: the loop thread publishes the result and this thread
    // sees it as soon as it is visible, without a wake-up of its own.
    while (!ioService.stopped() && !condition()) {
    }
}

} // namespace networking
