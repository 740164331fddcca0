#include "HeldFramedCalls.hpp"

#include "FramedWire.hpp"
#include "PosixSockets.hpp"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {
namespace {

/// Lets `count` threads on once all of them have arrived, once per stage.
class Stages
{
public:
    explicit Stages(int count) : count(count) {}

    void arriveAndWait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        const int stage = passed;
        if (++arrived == count) {
            arrived = 0;
            ++passed;
            allArrived.notify_all();
            return;
        }
        allArrived.wait(lock, [&] {
            return passed != stage;
        });
    }

private:
    const int count;
    std::mutex mutex; // guards the two below
    std::condition_variable allArrived;
    int arrived = 0;
    int passed = 0;
};

} // namespace

std::uint64_t heldFramedCalls(std::uint16_t port, std::size_t payloadSize, int count, std::chrono::milliseconds pause)
{
    Stages stages(count + 1); // the callers and this thread, which times the pauses
    std::atomic<std::uint64_t> failed{0};
    std::vector<std::thread> callers;
    for (int index = 0; index < count; ++index) {
        callers.emplace_back([&, index] {
            const auto request = frameOf(payloadOf(payloadSize, std::uint32_t(index + 1)));
            const int fd = connectLoopback(port);
            // A caller that failed still passes every stage, so that none waits for it.
            bool ok = fd >= 0 && writeFull(fd, request.data(), request.size() - 1);
            stages.arriveAndWait(); // all requests but their last bytes sent
            stages.arriveAndWait(); // the pause is over
            ok = ok && writeFull(fd, request.data() + request.size() - 1, 1);
            stages.arriveAndWait(); // all requests complete
            stages.arriveAndWait(); // the pause is over
            Frame response;
            ok = ok && readFrame(
                           [fd](unsigned char* data, std::size_t size) {
                               return readFull(fd, data, size);
                           },
                           response) &&
                 response == request;
            if (fd >= 0) {
                ::close(fd);
            }
            if (!ok) {
                ++failed;
            }
        });
    }
    for (int stage = 0; stage < 2; ++stage) {
        stages.arriveAndWait();
        std::this_thread::sleep_for(pause);
        stages.arriveAndWait();
    }
    for (auto& caller : callers) {
        caller.join();
    }
    return failed.load();
}

} // namespace bench
