/*
 * Reads a loop thread's CPU time from another thread by posting the reading onto the loop and
 * waiting for its answer.
 */
#include "LoopServer.hpp"

#include "Measurement.hpp"

#include <boost/asio/post.hpp>

#include <chrono>
#include <future>
#include <memory>

namespace bench {

double loopCpuSeconds(networking::Networking& net)
{
    // Shared with the posted handler, which may still run after the wait has given up.
    auto promise = std::make_shared<std::promise<double>>();
    auto result = promise->get_future();
    boost::asio::post(net.getIoService(), [promise] {
        promise->set_value(threadCpuSeconds());
    });
    if (result.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
        return -1;
    }
    return result.get();
}

} // namespace bench
