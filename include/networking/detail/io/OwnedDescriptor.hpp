#ifndef NETWORKING_DETAIL_IO_OWNEDDESCRIPTOR_HPP
#define NETWORKING_DETAIL_IO_OWNEDDESCRIPTOR_HPP

namespace networking {
namespace detail {

/// A descriptor that is closed when its owner goes, unless it was released
/// to another owner first: an accepted connection between the accept and
/// the socket that takes it over.
class OwnedDescriptor
{
public:
    OwnedDescriptor() noexcept = default;
    explicit OwnedDescriptor(int descriptor) noexcept : descriptor(descriptor) {}
    OwnedDescriptor(OwnedDescriptor&& other) noexcept : descriptor(other.release()) {}
    OwnedDescriptor& operator=(OwnedDescriptor&& other) noexcept;
    OwnedDescriptor(const OwnedDescriptor&) = delete;
    OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
    ~OwnedDescriptor() { reset(); }

    int get() const noexcept { return descriptor; }
    explicit operator bool() const noexcept { return descriptor >= 0; }

    /// Hands the descriptor over; the owner holds none afterwards.
    int release() noexcept;

    /// Closes the descriptor, if any.
    void reset() noexcept;

private:
    int descriptor = -1;
};

} // namespace detail
} // namespace networking

#endif
