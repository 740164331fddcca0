#include <networking/detail/server/SerialSteps.hpp>

#include <utility>

namespace networking {
namespace detail {

void SerialSteps::run(Step step)
{
    if (busy) {
        waiting.push_back(std::move(step));
        return;
    }
    runNow(step);
    while (!waiting.empty()) {
        auto next = std::move(waiting.front());
        waiting.pop_front();
        runNow(next);
    }
}

void SerialSteps::runNow(const Step& step)
{
    // Cleared even when a step breaks the rule and throws, so that the steps
    // after it are not held for ever.
    struct Busy
    {
        bool& flag;
        ~Busy() { flag = false; }
    } busyWhile{busy};
    busy = true;
    step();
}

} // namespace detail
} // namespace networking
