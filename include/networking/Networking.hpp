#ifndef NETWORKING_NETWORKING_HPP
#define NETWORKING_NETWORKING_HPP

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>
#include <thread>

namespace networking {

/// An event loop and the one thread that runs it.
///
/// Every handler of the loop runs on that thread. Destroy the object on
/// another thread, after every other user of it has finished: the destructor
/// stops the loop, joins the thread and discards queued handlers unrun.
class Networking
{
public:
    using Condition = std::function<bool()>;

    /// Starts the loop thread. Throws std::system_error if no thread can be made.
    Networking();
    ~Networking();

    Networking(const Networking&) = delete;
    Networking& operator=(const Networking&) = delete;
    Networking(Networking&&) = delete;
    Networking& operator=(Networking&&) = delete;

    /// Returns once `condition()` holds or the loop has stopped.
    ///
    /// On the loop thread it runs queued handlers one at a time meanwhile, so
    /// waits nest and end last-in first-out; on any other thread it spins.
    void waitUntil(Condition condition);

    /// The loop: sockets, acceptors, resolvers and timers are made on it.
    boost::asio::io_context& getIoService() { return ioService; }

private:
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    boost::asio::io_context ioService;
    std::unique_ptr<WorkGuard> work;
    std::thread thread;
};

} // namespace networking

#endif
