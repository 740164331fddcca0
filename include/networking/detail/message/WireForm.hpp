#ifndef NETWORKING_DETAIL_MESSAGE_WIREFORM_HPP
#define NETWORKING_DETAIL_MESSAGE_WIREFORM_HPP

#include <boost/asio/buffer.hpp>

#include <memory>
#include <type_traits>
#include <utility>

namespace networking {
namespace detail {

/// What a message's data() gives, kept for as long as its bytes go out by a
/// step that outlives the call of data(). A data() that returns its bytes
/// (or a view of them) by value is kept as it came; one that returns a
/// reference into the message is kept as that reference, never copied, so
/// the message must outlive the wire form (the engines keep it anyway).
template <typename Message> class WireForm
{
    using Data = decltype(std::declval<const Message&>().data());
    static constexpr bool REFERS = std::is_lvalue_reference<Data>::value;
    using Kept = std::conditional_t<REFERS, const std::remove_reference_t<Data>*, std::decay_t<Data>>;

public:
    explicit WireForm(const Message& message) : kept(take(message)) {}

    /// The bytes, as boost::asio::buffer sees them.
    auto buffer() const
    {
        if constexpr (REFERS) {
            return boost::asio::buffer(*kept);
        } else {
            return boost::asio::buffer(kept);
        }
    }

private:
    static Kept take(const Message& message)
    {
        if constexpr (REFERS) {
            return std::addressof(message.data());
        } else {
            return message.data();
        }
    }

    Kept kept;
};

} // namespace detail
} // namespace networking

#endif
