#ifndef NETWORKING_SERVICESERVER_HPP
#define NETWORKING_SERVICESERVER_HPP

#include <networking/Message.hpp>
#include <networking/Networking.hpp>
#include <networking/detail/ExchangeFailure.hpp>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace networking {
namespace service {

/// Answers one request per connection: accept, receive one RequestMessage
/// (3 s), call the request callback, send its ResponseMessage (3 s), close.
///
/// One exchange at a time. Failures while serving go to the error callback,
/// never to the caller. The callbacks run on the loop thread of the server's
/// Networking; advertiseService(), stop() and localEndpoint() may be called
/// from any thread and never wait for a running exchange.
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

    Server(PrivateTag, Networking& net) : net(net), acceptor(net.getIoService()) {}

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    Server(Server&&) = delete;
    Server& operator=(Server&&) = delete;

    ~Server() { stop(); }

    /// A server that listens nowhere yet.
    static Ptr create(Networking& net) { return std::make_shared<Server>(PrivateTag{}, net); }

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
        acceptor = Acceptor(net.getIoService(), bindEndpoint, true);
        accept(generation);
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

    // Every advertiseService() and stop() starts a new generation. An accept
    // of an older generation is dropped unreported, and an exchange of one
    // still reports its own failure but arms no accept, so a serving server
    // always has exactly one accept pending or one exchange in progress.
    void stopLocked()
    {
        running = false;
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
            const auto request = message::receive<RequestMessage>(
                net, socket, boost::posix_time::seconds(REQUEST_TIMEOUT_SECONDS));
            const Endpoint peer = socket.remote_endpoint();
            const ResponseMessage response = callbacks.onRequestReceived(peer, request);
            message::send(net, socket, response, boost::posix_time::seconds(RESPONSE_TIMEOUT_SECONDS));
        } catch (...) {
            callbacks.onNetworkError(detail::toExchangeFailure(std::current_exception()));
        }
    }

    Networking& net;
    mutable std::mutex mutex;
    CallbacksPtr current;
    Acceptor acceptor;
    std::atomic<bool> running{false};
    unsigned long generation = 0;
};

} // namespace service
} // namespace networking

#endif
