// Timed operations on a TCP socket called on a thread other than the loop
// thread do their I/O on that thread.

#include <networking/Utils.hpp>

#include "TestSupport.hpp"
#include "TestWaitPolicy.hpp"

#include <networking/Networking.hpp>
#include <networking/detail/io/PlainSocket.hpp>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

using boost::asio::ip::tcp;
using networking::Networking;
using testsupport::Clock;
using testsupport::secondsSince;
namespace pt = boost::posix_time;
namespace utils = networking::utils;
using Bytes = std::vector<unsigned char>;

tcp::endpoint loopbackEndpoint(uint16_t port)
{
    return tcp::endpoint(boost::asio::ip::address_v4::loopback(), port);
}

template <typename Operation> boost::system::error_code codeOf(Operation&& operation)
{
    try {
        operation();
    } catch (const boost::system::system_error& error) {
        return error.code();
    }
    return {};
}

// With the loop thread held up by a handler, a caller on another thread
// still connects, writes and reads: none of it waits for the loop.
TEST(CallerThreadIo, OperationsDoNotNeedTheLoopThread)
{
    Networking net{testsupport::testWaitPolicy()};
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> holding{false};
    boost::asio::post(net.getIoService(), [&holding, released] {
        holding = true;
        released.wait();
    });
    ASSERT_TRUE(testsupport::eventually([&] {
        return holding.load();
    }));

    testsupport::RawListener listener;
    tcp::socket socket(net.getIoService());
    const std::vector<tcp::endpoint> endpoints{loopbackEndpoint(listener.port())};
    EXPECT_FALSE(codeOf([&] {
        utils::connect(net, socket, endpoints.begin(), endpoints.end(), pt::seconds(5));
    }));
    auto peer = listener.accept();
    ASSERT_TRUE(peer.valid());

    const Bytes sent{1, 2, 3};
    EXPECT_FALSE(codeOf([&] {
        utils::write(net, socket, boost::asio::buffer(sent), pt::seconds(5));
    }));
    EXPECT_EQ(testsupport::receiveUpTo(peer.get(), sent.size()), sent);
    testsupport::sendAll(peer.get(), {4, 5});
    Bytes received(2);
    EXPECT_FALSE(codeOf([&] {
        utils::read(net, socket, boost::asio::buffer(received), pt::seconds(5));
    }));
    EXPECT_EQ(received, (Bytes{4, 5}));
    release.set_value();
}

// A caller on another thread finds the loop stopped while it waits for a
// peer, or before it starts: the socket is closed and it gets would_block,
// long before its timeout.
TEST(CallerThreadIo, StoppedLoopEndsAWaitingReadWithWouldBlock)
{
    Networking net{testsupport::testWaitPolicy()};
    testsupport::RawListener listener;
    tcp::socket socket(net.getIoService());
    const std::vector<tcp::endpoint> endpoints{loopbackEndpoint(listener.port())};
    utils::connect(net, socket, endpoints.begin(), endpoints.end(), pt::seconds(5));
    auto peer = listener.accept();
    ASSERT_TRUE(peer.valid());

    std::atomic<bool> started{false};
    auto outcome = std::async(std::launch::async, [&] {
        Bytes buffer(9);
        started = true;
        return codeOf([&] {
            utils::read(net, socket, boost::asio::buffer(buffer), pt::seconds(20));
        });
    });
    ASSERT_TRUE(testsupport::eventually([&] {
        return started.load();
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto start = Clock::now();
    net.getIoService().stop();
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(outcome.get(), boost::asio::error::would_block);
    EXPECT_LT(secondsSince(start), 5.0);
    EXPECT_FALSE(socket.is_open());
    EXPECT_TRUE(testsupport::peerClosed(peer.get(), std::chrono::seconds(2)));

    // On the stopped loop, an operation that could complete at once does not start.
    tcp::socket other(net.getIoService());
    other.connect(loopbackEndpoint(listener.port()));
    const unsigned char byte = 1;
    EXPECT_EQ(codeOf([&] {
                  utils::write(net, other, boost::asio::buffer(&byte, 1), pt::seconds(5));
              }),
              boost::asio::error::would_block);
    EXPECT_FALSE(other.is_open());
}

// A peer that resets or half-closes gives the codes the loop's asynchronous
// operations give.
TEST(CallerThreadIo, PeerFailuresGiveTheSameCodesAsOnTheLoop)
{
    Networking net{testsupport::testWaitPolicy()};
    testsupport::RawListener listener;
    enum class Peer
    {
        resets,
        closes
    };
    const struct
    {
        const char* name;
        Peer peer;
        bool onLoop;
    } cases[] = {
        {"reset, caller thread", Peer::resets, false},
        {"reset, loop thread", Peer::resets, true},
        {"close, caller thread", Peer::closes, false},
        {"close, loop thread", Peer::closes, true},
    };
    boost::system::error_code codes[4];
    int index = 0;
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        tcp::socket socket(net.getIoService());
        const std::vector<tcp::endpoint> endpoints{loopbackEndpoint(listener.port())};
        utils::connect(net, socket, endpoints.begin(), endpoints.end(), pt::seconds(5));
        auto peer = listener.accept();
        ASSERT_TRUE(peer.valid());
        if (entry.peer == Peer::resets) {
            testsupport::resetConnection(peer);
        } else {
            peer.reset();
        }
        auto readAll = [&] {
            Bytes buffer(9);
            return codeOf([&] {
                utils::read(net, socket, boost::asio::buffer(buffer), pt::seconds(5));
            });
        };
        if (entry.onLoop) {
            std::promise<boost::system::error_code> result;
            boost::asio::post(net.getIoService(), [&] {
                result.set_value(readAll());
            });
            codes[index] = result.get_future().get();
        } else {
            codes[index] = readAll();
        }
        ++index;
    }
    EXPECT_EQ(codes[0], boost::asio::error::connection_reset);
    EXPECT_EQ(codes[1], codes[0]);
    EXPECT_EQ(codes[2], boost::asio::error::eof);
    EXPECT_EQ(codes[3], codes[2]);
}

// The descriptor of a call on the caller's thread is not inherited by a
// program the process starts meanwhile, like every descriptor the loop opens.
TEST(CallerThreadIo, ALooplessSocketIsClosedOnExec)
{
    networking::detail::PlainSocket socket;
    boost::system::error_code error;
    socket.open(tcp::v4(), error);
    ASSERT_FALSE(error) << error.message();
    const int flags = ::fcntl(socket.native_handle(), F_GETFD);
    ASSERT_GE(flags, 0);
    EXPECT_NE(flags & FD_CLOEXEC, 0);
}

} // namespace
