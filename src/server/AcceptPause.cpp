#include <networking/detail/server/AcceptPause.hpp>

#include <boost/system/system_error.hpp>

namespace networking {
namespace detail {

void AcceptPause::end() noexcept
{
    succeeded();
    try {
        timer.cancel();
    } catch (const boost::system::system_error&) {
        // The pause then runs out; the retry finds its generation over.
    }
}

} // namespace detail
} // namespace networking
