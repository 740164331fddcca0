/*
 * Holds a number of connections open to a server without sending anything, and replaces those the
 * server closes, so that their number is kept up until destruction.
 */
#include "IdlePeers.hpp"

#include "PosixSockets.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bench {

IdlePeers::IdlePeers(std::uint16_t port, int count) : port(port), fds(static_cast<std::size_t>(count), -1)
{
    for (auto& fd : fds) {
        fd = connectLoopback(port);
    }
    thread = std::thread([this] {
        watch();
    });
}

IdlePeers::~IdlePeers()
{
    stopping = true;
    // Joined before the closing loop, because watch() replaces entries of fds.
    thread.join();
    for (const int fd : fds) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

void IdlePeers::watch()
{
    std::vector<pollfd> ready(fds.size());
    while (!stopping) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
            ready[i] = pollfd{fds[i], POLLIN, 0};
        }
        // The 20 ms limit lets the loop notice stopping even when no peer has an event, which
        // bounds the destructor's wait.
        if (::poll(ready.data(), ready.size(), 20) <= 0) {
            continue;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (ready[i].revents == 0) {
                continue;
            }
            unsigned char byte;
            if (::recv(fds[i], &byte, 1, MSG_DONTWAIT) <= 0) {
                ::close(fds[i]);
                ++closed;
                fds[i] = connectLoopback(port);
            }
        }
    }
}

} // namespace bench
