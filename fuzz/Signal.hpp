#ifndef NETWORKING_FUZZ_SIGNAL_HPP
#define NETWORKING_FUZZ_SIGNAL_HPP

// A flag that one thread raises and another polls for beside its sockets:
// a fake peer's "the call is over, stop now".

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <stdexcept>

namespace fuzzsupport {

class Signal
{
public:
    Signal() : fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
    {
        if (fd < 0) {
            throw std::runtime_error("eventfd failed");
        }
    }
    ~Signal() { ::close(fd); }
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    void raise() const
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
    }

    /// Readable (POLLIN) once raised, and stays so.
    int descriptor() const { return fd; }

    /// True once raised; waits at most `limit` for it.
    bool waitFor(std::chrono::microseconds limit) const
    {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
        const timespec timeout{static_cast<time_t>(seconds.count()),
                               static_cast<long>((limit - seconds).count()) * 1000};
        pollfd entry{fd, POLLIN, 0};
        return ::ppoll(&entry, 1, &timeout, nullptr) == 1;
    }

    bool raised() const { return waitFor(std::chrono::microseconds(0)); }

    void wait() const
    {
        pollfd entry{fd, POLLIN, 0};
        while (::poll(&entry, 1, -1) != 1) {
        }
    }

private:
    int fd;
};

} // namespace fuzzsupport

#endif
