#ifndef NETWORKING_DETAIL_CLIENT_CALLSTARTQUEUE_HPP
#define NETWORKING_DETAIL_CLIENT_CALLSTARTQUEUE_HPP

// The asynchronous calls of one loop wait here for their first step. A call
// that starts opens a socket and a connect, which costs the loop far more
// than a deadline does; thousands of calls posted at once would otherwise
// all start before the loop looks at a timer again. Drained a few at a time,
// each batch followed by a turn of the loop's own work, the queue lets
// deadlines and completions in between, and a call whose budget runs out
// while it waits here ends as soon as it is reached, without a socket.

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

namespace networking {
namespace detail {

class CallStartQueue : public boost::asio::io_context::service
{
public:
    /// Calls started per turn of the loop.
    static constexpr std::size_t BATCH = 16;

    static inline boost::asio::io_context::id id;

    explicit CallStartQueue(boost::asio::io_context& loop) : boost::asio::io_context::service(loop) {}
    CallStartQueue(const CallStartQueue&) = delete;
    CallStartQueue& operator=(const CallStartQueue&) = delete;
    ~CallStartQueue() override { discardAll(); }

    static CallStartQueue& of(boost::asio::io_context& loop)
    {
        return boost::asio::use_service<CallStartQueue>(loop);
    }

    /// Queues `operation`, to be invoked with no arguments on the loop
    /// thread. Any thread may call this. The entry is allocated with the
    /// operation's associated allocator and freed before it is invoked.
    template <typename Operation> void push(Operation&& operation)
    {
        using Decayed = std::decay_t<Operation>;
        using Allocator = typename std::allocator_traits<
            boost::asio::associated_allocator_t<Decayed>>::template rebind_alloc<Queued<Decayed>>;
        Allocator allocator(boost::asio::get_associated_allocator(operation));
        Queued<Decayed>* entry = std::allocator_traits<Allocator>::allocate(allocator, 1);
        try {
            std::allocator_traits<Allocator>::construct(allocator, entry, std::forward<Operation>(operation));
        } catch (...) {
            std::allocator_traits<Allocator>::deallocate(allocator, entry, 1);
            throw;
        }
        bool scheduleDrain = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!closed) {
                (tail ? tail->next : head) = entry;
                tail = entry;
                scheduleDrain = !drainScheduled;
                drainScheduled = true;
                entry = nullptr;
            }
        }
        if (entry) {
            entry->discard(); // the loop is gone: the operation ends unrun
            return;
        }
        if (scheduleDrain) {
            postDrain();
        }
    }

private:
    struct Entry
    {
        Entry* next = nullptr;
        virtual void start() = 0;   // frees the entry, then invokes the operation
        virtual void discard() = 0; // frees the entry and the operation unrun

    protected:
        ~Entry() = default;
    };

    template <typename Operation> struct Queued final : Entry
    {
        using Allocator = typename std::allocator_traits<
            boost::asio::associated_allocator_t<Operation>>::template rebind_alloc<Queued>;

        explicit Queued(Operation&& operation) : operation(std::move(operation)) {}

        void start() override
        {
            Allocator allocator(boost::asio::get_associated_allocator(operation));
            Operation local(std::move(operation));
            free(allocator);
            std::move(local)();
        }
        void discard() override
        {
            Allocator allocator(boost::asio::get_associated_allocator(operation));
            free(allocator);
        }

    private:
        void free(Allocator& allocator)
        {
            std::allocator_traits<Allocator>::destroy(allocator, this);
            std::allocator_traits<Allocator>::deallocate(allocator, this, 1);
        }

        Operation operation;
    };

    void postDrain()
    {
        boost::asio::post(get_io_context(), [this] {
            drain();
        });
    }

    Entry* pop()
    {
        std::lock_guard<std::mutex> lock(mutex);
        Entry* entry = head;
        if (entry) {
            head = entry->next;
            if (!head) {
                tail = nullptr;
            }
        }
        return entry;
    }

    // One batch, then the rest goes behind whatever the loop has ready.
    void drain()
    {
        for (std::size_t started = 0; started < BATCH; ++started) {
            Entry* entry = pop();
            if (!entry) {
                break;
            }
            try {
                entry->start();
            } catch (...) {
                rescheduleIfNeeded();
                throw;
            }
        }
        rescheduleIfNeeded();
    }

    void rescheduleIfNeeded()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            drainScheduled = head != nullptr;
            if (!drainScheduled) {
                return;
            }
        }
        postDrain();
    }

    void discardAll()
    {
        Entry* entry = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex);
            closed = true;
            entry = head;
            head = tail = nullptr;
        }
        while (entry) {
            Entry* next = entry->next;
            entry->discard();
            entry = next;
        }
    }

    // The loop is being destroyed: the calls still queued end unrun.
    void shutdown() override { discardAll(); }

    std::mutex mutex;
    Entry* head = nullptr;
    Entry* tail = nullptr;
    bool drainScheduled = false;
    bool closed = false;
};

} // namespace detail
} // namespace networking

#endif
