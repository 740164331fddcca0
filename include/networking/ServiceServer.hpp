#ifndef NETWORKING_SERVICESERVER_HPP
#define NETWORKING_SERVICESERVER_HPP

#include <networking/Message.hpp>
#include <networking/Networking.hpp>
#include <networking/detail/ConcurrentExchange.hpp>
#include <networking/detail/ExchangeFailure.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include <cerrno>

namespace networking {
namespace service {

/// Answers one request per connection: accept, receive one RequestMessage
/// (3 s), call the request callback, send its ResponseMessage (3 s), close.
///
/// By default one exchange at a time; Options::maxConcurrentExchanges lets
/// exchanges overlap. Failures while serving go to the error callback, never
/// to the caller. The callbacks run on the loop thread of the server's
/// Networking, never two at once; advertiseService(), stop() and
/// localEndpoint() may be called from any thread and never wait for a
/// running exchange.
template <typename Service> class Server : public std::enable_shared_from_this<Server<Service>>
{
    struct PrivateTag
    {};

public:
    using Ptr = std::shared_ptr<Server<Service>>;
    using Endpoint = boost::asio::ip::tcp::endpoint;
    using Acceptor = boost::asio::ip::tcp::acceptor;
    using RequestMessage = typename Service::RequestMessage;
    using ResponseMessage = typename Service::ResponseMessage;
    using OnRequestReceivedCallback = std::function<ResponseMessage(const Endpoint&, const RequestMessage&)>;
    using OnNetworkErrorCallback = std::function<void(const boost::system::system_error&)>;

    /// The fixed limits of one exchange.
    static constexpr long REQUEST_TIMEOUT_SECONDS = 3;
    static constexpr long RESPONSE_TIMEOUT_SECONDS = 3;

    /// How a server serves. The defaults are those of create(net).
    struct Options
    {
        /// 1: one exchange at a time, each waiting on the loop thread for its
        /// own I/O. N > 1: up to N exchanges overlap as asynchronous steps;
        /// further connections wait in the listen backlog.
        ///
        /// When the Networking goes during an exchange, one at a time reports
        /// it as would_block; overlapping exchanges are pending handlers of
        /// the loop and are dropped unrun, without a report.
        std::size_t maxConcurrentExchanges = 1;
        /// How long a request may take to arrive once its exchange starts.
        boost::posix_time::time_duration requestTimeout = boost::posix_time::seconds(REQUEST_TIMEOUT_SECONDS);
        /// How long the response may take to be written.
        boost::posix_time::time_duration responseTimeout =
            boost::posix_time::seconds(RESPONSE_TIMEOUT_SECONDS);
    };

    Server(PrivateTag, Networking& net) : Server(PrivateTag{}, net, Options{}) {}

    Server(PrivateTag, Networking& net, const Options& options)
        : net(net), serverOptions(options), acceptor(net.getIoService())
    {}

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    Server(Server&&) = delete;
    Server& operator=(Server&&) = delete;

    ~Server() { stop(); }

    /// A server that listens nowhere yet.
    static Ptr create(Networking& net) { return std::make_shared<Server>(PrivateTag{}, net); }

    /// A server that listens nowhere yet and serves as `options` say.
    ///
    /// Throws std::invalid_argument, before anything is made, when
    /// maxConcurrentExchanges is 0 or a timeout is not greater than zero
    /// (infinity and not-a-date-time included).
    static Ptr create(Networking& net, const Options& options)
    {
        requireValid(options);
        return std::make_shared<Server>(PrivateTag{}, net, options);
    }

    /// The options the server was created with.
    const Options& options() const { return serverOptions; }

    /// Listens on `bindEndpoint` (address reuse, full backlog) and serves;
    /// a serving server moves there. Port 0 lets the system choose.
    ///
    /// Throws std::runtime_error for an empty request callback, before
    /// anything changes, and boost::system::system_error whose what() starts
    /// with "open", "set_option", "bind" or "listen"; the server then listens
    /// nowhere until the next successful call. An empty error callback means
    /// errors are ignored.
    void advertiseService(const Endpoint& bindEndpoint,
                          OnRequestReceivedCallback onRequestReceivedCallback,
                          OnNetworkErrorCallback onNetworkErrorCallback = defaultOnNetworkErrorCallback)
    {
        requireCallback(onRequestReceivedCallback);
        if (!onNetworkErrorCallback) {
            onNetworkErrorCallback = defaultOnNetworkErrorCallback;
        }
        auto callbacks = std::make_shared<const Callbacks>(
            Callbacks{std::move(onRequestReceivedCallback), std::move(onNetworkErrorCallback)});

        std::lock_guard<std::mutex> lock(mutex);
        stopLocked();
        running = true;
        current = std::move(callbacks);
        acceptFailed = false;
        acceptor = Acceptor(net.getIoService(), bindEndpoint, true);
        if (concurrent()) {
            startAcceptingLocked();
        } else {
            accept(generation);
        }
    }

    /// As above, for a numeric IPv4 or IPv6 address. A host that is not such
    /// an address throws boost::system::system_error and changes nothing.
    void advertiseService(const std::string& host,
                          uint16_t port,
                          OnRequestReceivedCallback onRequestReceivedCallback,
                          OnNetworkErrorCallback onNetworkErrorCallback = defaultOnNetworkErrorCallback)
    {
        requireCallback(onRequestReceivedCallback);
        const auto address = boost::asio::ip::make_address(host);
        advertiseService(
            Endpoint(address, port), std::move(onRequestReceivedCallback), std::move(onNetworkErrorCallback));
    }

    /// Stops accepting and closes the listening socket before it returns. An
    /// exchange in progress still completes. Never throws for a socket error.
    void stop()
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopLocked();
    }

    /// The endpoint the server listens on (the chosen port after port 0).
    /// Throws boost::system::system_error when it listens nowhere.
    Endpoint localEndpoint() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return acceptor.local_endpoint();
    }

private:
    struct Callbacks
    {
        OnRequestReceivedCallback onRequestReceived;
        OnNetworkErrorCallback onNetworkError;
    };
    using CallbacksPtr = std::shared_ptr<const Callbacks>;
    using Socket = boost::asio::ip::tcp::socket;

    static void defaultOnNetworkErrorCallback(const boost::system::system_error&) {}

    static void requireCallback(const OnRequestReceivedCallback& callback)
    {
        if (!callback) {
            throw std::runtime_error("Server::advertiseService() given empty callback");
        }
    }

    static void requirePositive(const boost::posix_time::time_duration& timeout, const char* what)
    {
        if (timeout.is_special() || !(boost::posix_time::time_duration(0, 0, 0) < timeout)) {
            throw std::invalid_argument(std::string("Server::create() given ") + what +
                                        " <= 0 or not finite");
        }
    }

    static void requireValid(const Options& options)
    {
        if (options.maxConcurrentExchanges == 0) {
            throw std::invalid_argument("Server::create() given maxConcurrentExchanges == 0");
        }
        requirePositive(options.requestTimeout, "requestTimeout");
        requirePositive(options.responseTimeout, "responseTimeout");
    }

    bool concurrent() const { return serverOptions.maxConcurrentExchanges > 1; }

    // Every advertiseService() and stop() starts a new generation. An accept
    // of an older generation is dropped unreported, and an exchange of one
    // still reports its own failure but arms no accept of its own, so a
    // server serving one exchange at a time always has exactly one accept
    // pending or one exchange in progress.
    void stopLocked()
    {
        running = false;
        acceptPending = false;
        ++generation;
        boost::system::error_code ignoredError;
        acceptor.close(ignoredError);
    }

    // Called with the mutex held.
    void accept(unsigned long armedGeneration)
    {
        acceptor.async_accept(net.getIoService(),
                              [self = this->shared_from_this(),
                               armedGeneration](const boost::system::error_code& acceptError, Socket socket) {
                                  self->onAccepted(armedGeneration, acceptError, socket);
                              });
    }

    CallbacksPtr callbacksOf(unsigned long armedGeneration) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return running && armedGeneration == generation ? current : nullptr;
    }

    void
    onAccepted(unsigned long armedGeneration, const boost::system::error_code& acceptError, Socket& socket)
    {
        const auto callbacks = callbacksOf(armedGeneration);
        if (!callbacks) {
            return; // stopped or moved meanwhile; the connection closes unread
        }
        if (acceptError) {
            // Stays listening but accepts nothing until advertised again.
            callbacks->onNetworkError(boost::system::system_error(acceptError));
            return;
        }
        serve(*callbacks, socket);

        std::lock_guard<std::mutex> lock(mutex);
        if (running && armedGeneration == generation) {
            accept(armedGeneration);
        }
        // The connection closes when the handler's socket goes.
    }

    // Decoding the request, the request callback and encoding the response
    // are user code fed by the peer: whatever they throw costs this connection
    // only and never escapes into the loop.
    void serve(const Callbacks& callbacks, Socket& socket)
    {
        try {
            const auto request = message::receive<RequestMessage>(net, socket, serverOptions.requestTimeout);
            const Endpoint peer = socket.remote_endpoint();
            const ResponseMessage response = callbacks.onRequestReceived(peer, request);
            message::send(net, socket, response, serverOptions.responseTimeout);
        } catch (...) {
            detail::reportExchangeFailure(std::current_exception(), callbacks.onNetworkError);
        }
    }

    // Overlapping exchanges. While fewer than maxConcurrentExchanges
    // exchanges, of any generation, are in progress, the loop thread takes
    // connections off the listen backlog, as many as are there and fit, and
    // then waits for the acceptor to become readable again; one that ends
    // makes room for the next. An accept error ends accepting until the next
    // advertiseService().
    using Exchange = detail::ConcurrentExchange<RequestMessage, ResponseMessage, Callbacks>;

    struct Accepted
    {
        int connection;
        Endpoint peer;
    };

    // At most this many connections are taken off the backlog in one
    // handler, so that a flood of them cannot hold back the loop's other
    // handlers (the deadlines of exchanges in progress among them).
    static constexpr std::size_t ACCEPT_BATCH = 16;

    // Called with the mutex held, from any thread: the loop thread does the
    // accepting, so that it never races a close of the acceptor.
    void startAcceptingLocked()
    {
        boost::system::error_code error;
        acceptor.native_non_blocking(true, error);
        if (error) {
            throw boost::system::system_error(error, "set non-blocking");
        }
        acceptSoonLocked();
    }

    // Called with the mutex held: accepts in a handler of its own, never in
    // the frame of an exchange that has just ended.
    void acceptSoonLocked()
    {
        acceptPending = true;
        boost::asio::post(net.getIoService(),
                          [self = this->shared_from_this(), armedGeneration = generation] {
                              self->acceptMore(armedGeneration, {});
                          });
    }

    // Called with the mutex held: after an accept that found the backlog
    // empty, waits until a connection comes.
    void awaitConnectionLocked()
    {
        acceptPending = true;
        acceptor.async_wait(Acceptor::wait_read,
                            [self = this->shared_from_this(),
                             armedGeneration = generation](const boost::system::error_code& waitError) {
                                self->acceptMore(armedGeneration, waitError);
                            });
    }

    // A closed acceptor: an advertiseService() that could not listen.
    bool mayAcceptLocked() const { return running && !acceptFailed && acceptor.is_open(); }

    // On the loop thread, from the post or wait of `armedGeneration`.
    void acceptMore(unsigned long armedGeneration, const boost::system::error_code& waitError)
    {
        std::vector<Accepted> accepted;
        boost::system::error_code acceptError;
        CallbacksPtr callbacks;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!running || armedGeneration != generation) {
                return; // stopped or moved meanwhile
            }
            acceptPending = false;
            if (!mayAcceptLocked()) {
                return;
            }
            acceptError = waitError;
            while (!acceptError && inProgress < serverOptions.maxConcurrentExchanges) {
                if (accepted.size() == ACCEPT_BATCH) {
                    acceptSoonLocked();
                    break;
                }
                Endpoint peer;
                socklen_t length = static_cast<socklen_t>(peer.capacity());
                const int connection =
                    ::accept4(acceptor.native_handle(), peer.data(), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (connection >= 0) {
                    peer.resize(length);
                    accepted.push_back({connection, peer});
                    ++inProgress;
                } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    awaitConnectionLocked();
                    break;
                } else if (errno != EINTR && errno != ECONNABORTED) {
                    acceptError.assign(errno, boost::asio::error::get_system_category());
                }
            }
            if (acceptError) {
                acceptFailed = true;
            }
            callbacks = current;
        }
        for (const auto& connection : accepted) {
            startExchange(connection, callbacks);
        }
        if (acceptError) {
            callbacks->onNetworkError(boost::system::system_error(acceptError));
        }
    }

    void startExchange(const Accepted& connection, CallbacksPtr callbacks)
    {
        auto exchange = std::make_shared<Exchange>(net.getIoService(),
                                                   connection.connection,
                                                   connection.peer,
                                                   std::move(callbacks),
                                                   callbackSteps,
                                                   serverOptions.requestTimeout,
                                                   serverOptions.responseTimeout,
                                                   [self = this->shared_from_this()] {
                                                       self->onExchangeEnded();
                                                   });
        exchange->start();
    }

    // Room for one more: unless an accept is already on its way, one is
    // queued (the server was full, or has just taken a batch).
    void onExchangeEnded()
    {
        std::lock_guard<std::mutex> lock(mutex);
        --inProgress;
        if (!acceptPending && mayAcceptLocked()) {
            acceptSoonLocked();
        }
    }

    Networking& net;
    const Options serverOptions;
    mutable std::mutex mutex;
    CallbacksPtr current;
    Acceptor acceptor;
    std::atomic<bool> running{false};
    unsigned long generation = 0;
    // Only for overlapping exchanges, under the mutex.
    std::size_t inProgress = 0;
    bool acceptPending = false;
    bool acceptFailed = false;
    // Only on the loop thread.
    const std::shared_ptr<detail::SerialSteps> callbackSteps = std::make_shared<detail::SerialSteps>();
};

} // namespace service
} // namespace networking

#endif
