#include <networking/detail/server/ConnectionClose.hpp>

#include <sys/socket.h>

namespace networking {
namespace detail {

namespace {

// A failure leaves the option as it was: the close that follows is then
// the kernel's default one, which is still a close.
void setLinger(int fd, bool reset) noexcept
{
    const linger option{reset ? 1 : 0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
}

} // namespace

void resetOnClose(int fd) noexcept
{
    setLinger(fd, true);
}

void finishOnClose(int fd) noexcept
{
    setLinger(fd, false);
}

} // namespace detail
} // namespace networking
