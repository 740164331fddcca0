#ifndef NETWORKING_TESTS_NETFAULTPEERS_HPP
#define NETWORKING_TESTS_NETFAULTPEERS_HPP

// Plain POSIX peers for the fault tests, made on whatever host the calling
// thread is in: a thread-per-connection server (the anchor the library's
// server is compared with), blocking callers that sleep in the kernel rather
// than spin, and latency summaries.

#include "TestSupport.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace netfault {

constexpr std::size_t WIRE_SIZE = 9;

inline sockaddr_in ipv4(const char* address, uint16_t port)
{
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &result.sin_addr);
    return result;
}

inline void setTimeouts(int fd, std::chrono::milliseconds limit)
{
    timeval value{};
    value.tv_sec = static_cast<time_t>(limit.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

inline bool readExactly(int fd, unsigned char* bytes, std::size_t count)
{
    std::size_t done = 0;
    while (done < count) {
        const auto n = ::recv(fd, bytes + done, count - done, 0);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

/// One exchange of a 9-byte request and its 9-byte answer with the server
/// host at `port`; every step gives up after `limit` (SO_SNDTIMEO bounds the
/// connect too). True when the answer echoes the request's first 4 bytes.
inline bool rawExchange(const char* address, uint16_t port, uint32_t id, std::chrono::milliseconds limit)
{
    testsupport::Fd socket(::socket(AF_INET, SOCK_STREAM, 0));
    if (!socket.valid()) {
        return false;
    }
    setTimeouts(socket.get(), limit);
    auto server = ipv4(address, port);
    if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        return false;
    }
    unsigned char request[WIRE_SIZE] = {};
    for (int i = 0; i < 4; ++i) {
        request[i] = static_cast<unsigned char>((id >> (8 * i)) & 0xFFu);
    }
    if (::send(socket.get(), request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request)) {
        return false;
    }
    unsigned char response[WIRE_SIZE];
    return readExactly(socket.get(), response, sizeof response) && std::equal(request, request + 4, response);
}

/// A listener that answers each connection on a thread of its own: reads
/// 9 bytes within 3 s, sends back an accept response for the same vehicle.
/// Make it on a thread inside the host it should listen in.
class ThreadPerConnectionServer
{
public:
    explicit ThreadPerConnectionServer(const char* address) : listener(::socket(AF_INET, SOCK_STREAM, 0))
    {
        testsupport::check(listener.valid(), "socket");
        const int yes = 1;
        ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        auto bound = ipv4(address, 0);
        testsupport::check(::bind(listener.get(), reinterpret_cast<sockaddr*>(&bound), sizeof bound) == 0,
                           "bind");
        testsupport::check(::listen(listener.get(), 128) == 0, "listen");
        socklen_t length = sizeof bound;
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &length);
        boundPort = ntohs(bound.sin_port);
        acceptor = std::thread([this] {
            acceptUntilStopped();
        });
    }

    ~ThreadPerConnectionServer()
    {
        state->stopping = true;
        acceptor.join();
        // Every handler ends within its 3 s read limit.
        testsupport::eventually(
            [this] {
                return state->active == 0;
            },
            std::chrono::seconds(10));
    }

    ThreadPerConnectionServer(const ThreadPerConnectionServer&) = delete;
    ThreadPerConnectionServer& operator=(const ThreadPerConnectionServer&) = delete;

    uint16_t port() const { return boundPort; }
    long answered() const { return state->answered; }

private:
    struct State
    {
        std::atomic<bool> stopping{false};
        std::atomic<int> active{0};
        std::atomic<long> answered{0};
    };

    void acceptUntilStopped()
    {
        while (!state->stopping) {
            pollfd ready{listener.get(), POLLIN, 0};
            if (::poll(&ready, 1, 50) != 1) {
                continue;
            }
            const int fd = ::accept(listener.get(), nullptr, nullptr);
            if (fd < 0) {
                continue;
            }
            ++state->active;
            std::thread([fd, state = state] {
                answer(fd, *state);
                --state->active;
            }).detach();
        }
    }

    static void answer(int fd, State& state)
    {
        testsupport::Fd socket(fd);
        setTimeouts(fd, std::chrono::seconds(3));
        unsigned char bytes[WIRE_SIZE];
        if (!readExactly(fd, bytes, sizeof bytes)) {
            return;
        }
        bytes[4] = 3; // an accept response for the same vehicle
        if (::send(fd, bytes, sizeof bytes, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof bytes)) {
            ++state.answered;
        }
    }

    testsupport::Fd listener;
    uint16_t boundPort = 0;
    std::shared_ptr<State> state = std::make_shared<State>();
    std::thread acceptor;
};

/// Call durations in seconds, gathered from several threads.
class Latencies
{
public:
    void add(double seconds)
    {
        std::lock_guard<std::mutex> lock(mutex);
        values.push_back(seconds);
    }

    std::vector<double> sorted() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto copy = values;
        std::sort(copy.begin(), copy.end());
        return copy;
    }

    /// The q-quantile (0..1) in milliseconds; 0 for no values.
    static double quantileMs(const std::vector<double>& sortedValues, double q)
    {
        if (sortedValues.empty()) {
            return 0;
        }
        const auto index = static_cast<std::size_t>(q * static_cast<double>(sortedValues.size() - 1) + 0.5);
        return 1000 * sortedValues[std::min(index, sortedValues.size() - 1)];
    }

private:
    mutable std::mutex mutex;
    std::vector<double> values;
};

} // namespace netfault

#endif
