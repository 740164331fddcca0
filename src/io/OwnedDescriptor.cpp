/*
 * Owns one file descriptor, with -1 for none. Moving hands it over, and reset() clears the field
 * through release() before closing, so a second reset() does nothing.
 */
#include <networking/detail/io/OwnedDescriptor.hpp>

#include <unistd.h>

#include <utility>

namespace networking {
namespace detail {

OwnedDescriptor& OwnedDescriptor::operator=(OwnedDescriptor&& other) noexcept
{
    if (this != &other) {
        reset();
        descriptor = other.release();
    }
    return *this;
}

int OwnedDescriptor::release() noexcept
{
    return std::exchange(descriptor, -1);
}

void OwnedDescriptor::reset() noexcept
{
    if (descriptor >= 0) {
        ::close(release());
    }
}

} // namespace detail
} // namespace networking
