#ifndef NETWORKING_DETAIL_TLS_CURRENTSERVERCONTEXT_HPP
#define NETWORKING_DETAIL_TLS_CURRENTSERVERCONTEXT_HPP

// The TLS context that a server's next connection is made with. The loop
// thread takes it for each connection it accepts while any thread may
// replace it; a connection keeps the one it was made with.

#include <networking/Tls.hpp>

#include <memory>
#include <mutex>
#include <utility>

namespace networking {
namespace detail {

class CurrentServerContext
{
public:
    explicit CurrentServerContext(std::shared_ptr<const tls::ServerContext> context) : context(std::move(context))
    {}

    std::shared_ptr<const tls::ServerContext> get() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return context;
    }

    void replace(std::shared_ptr<const tls::ServerContext> next)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            context.swap(next);
        }
        // `next` now holds the replaced one, released outside the lock.
    }

private:
    mutable std::mutex mutex;
    std::shared_ptr<const tls::ServerContext> context;
};

} // namespace detail
} // namespace networking

#endif
