#ifndef NETWORKING_DETAIL_SERVER_PENDINGANSWER_HPP
#define NETWORKING_DETAIL_SERVER_PENDINGANSWER_HPP

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace networking {
namespace detail {

/// What an exchange that waits for its answer is given, on the loop thread:
/// the response, or the code its responder failed it with.
template <typename Response> class AnswerTarget
{
public:
    virtual void answerCame(std::optional<Response> response, boost::system::error_code failure) noexcept = 0;

protected:
    ~AnswerTarget() = default;
};

/// The one answer of an exchange whose request callback answers through a
/// responder, shared by the responder (any thread) and the exchange (the
/// loop thread), under one mutex.
///
/// The first of these decides, once: an answer (respond, fail, the responder
/// dropped), the handler timeout, the exchange ending for another reason
/// (the connection failed, the Networking going). An answer given while the
/// callback still runs is taken when it returns; one given later is posted
/// to the loop, where the exchange, if it still exists, takes it. The
/// exchange marks the state ended before it goes, so that nothing touches
/// the loop once it may be gone.
template <typename Response> class PendingAnswer : public std::enable_shared_from_this<PendingAnswer<Response>>
{
public:
    PendingAnswer(boost::asio::io_context& loop, std::weak_ptr<AnswerTarget<Response>> target)
        : loop(loop), target(std::move(target))
    {}

    PendingAnswer(const PendingAnswer&) = delete;
    PendingAnswer& operator=(const PendingAnswer&) = delete;

    /// Responder side, any thread: false when something else decided first.
    bool respond(Response&& answer) { return decide(std::optional<Response>(std::move(answer)), {}); }

    bool fail(const boost::system::error_code& code) { return decide(std::nullopt, code); }

    /// The responder went without an answer: the exchange fails with
    /// operation_aborted, unless something else decided first.
    void abandon() noexcept
    {
        try {
            decide(std::nullopt, boost::asio::error::operation_aborted);
        } catch (...) {
            // Memory ran out posting to the loop: the wait stays open and
            // the handler timeout ends it.
        }
    }

    bool active() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return stage == Stage::waiting;
    }

    /// Exchange side, loop thread: the callback has returned. True when it
    /// answered meanwhile: the answer is then in `response` or `failure`.
    bool callbackReturned(std::optional<Response>& response, boost::system::error_code& failure) noexcept
    {
        std::lock_guard<std::mutex> lock(mutex);
        inCallback = false;
        if (stage != Stage::decided) {
            return false;
        }
        stage = Stage::ended;
        takeLocked(response, failure);
        return true;
    }

    /// The handler timeout has passed: true when that ends the wait, false
    /// when an answer came first (its delivery is on its way).
    bool expire() noexcept
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stage != Stage::waiting) {
            return false;
        }
        stage = Stage::ended;
        return true;
    }

    /// The exchange ends without the answer, or goes: nothing is delivered
    /// after this and no later answer touches the loop.
    void end() noexcept
    {
        std::lock_guard<std::mutex> lock(mutex);
        stage = Stage::ended;
        answer.reset();
    }

private:
    enum class Stage
    {
        waiting, // nothing decided
        decided, // an answer is here, taken when the callback returns or posted
        ended    // taken, timed out, or the exchange ended
    };

    bool decide(std::optional<Response>&& response, const boost::system::error_code& code)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stage != Stage::waiting) {
            return false;
        }
        answer = std::move(response);
        failure = code;
        stage = Stage::decided;
        if (inCallback) {
            return true; // taken when the callback returns
        }
        try {
            boost::asio::post(loop, [self = this->shared_from_this()] {
                self->deliver();
            });
        } catch (...) {
            stage = Stage::waiting;
            answer.reset();
            throw;
        }
        return true;
    }

    void deliver() noexcept
    {
        std::optional<Response> response;
        boost::system::error_code code;
        std::shared_ptr<AnswerTarget<Response>> exchange;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stage != Stage::decided) {
                return;
            }
            stage = Stage::ended;
            takeLocked(response, code);
            exchange = target.lock();
        }
        if (exchange) {
            exchange->answerCame(std::move(response), code);
        }
    }

    void takeLocked(std::optional<Response>& response, boost::system::error_code& code) noexcept
    {
        response = std::move(answer);
        answer.reset();
        code = failure;
    }

    mutable std::mutex mutex;
    Stage stage = Stage::waiting;
    bool inCallback = true;
    std::optional<Response> answer;
    boost::system::error_code failure;
    boost::asio::io_context& loop; // used only while the stage is not ended
    const std::weak_ptr<AnswerTarget<Response>> target;
};

} // namespace detail
} // namespace networking

#endif
