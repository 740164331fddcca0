#ifndef NETWORKING_FUZZ_OPENDESCRIPTORS_HPP
#define NETWORKING_FUZZ_OPENDESCRIPTORS_HPP

// The descriptors the process holds, from /proc/self/fd, but pipes: the
// sanitizers' runtime opens short-lived ones on any thread (to test whether
// memory is readable), while neither the library nor the targets make any.
// Both include the descriptor that reads the directory, the same every time.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace fuzzsupport {

/// "3 -> socket:[123]" for each.
inline std::vector<std::string> openDescriptorList()
{
    std::vector<std::string> open;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const auto target = std::filesystem::read_symlink(entry.path(), ignored).string();
        if (target.rfind("pipe:", 0) != 0) {
            open.push_back(entry.path().filename().string() + " -> " + target);
        }
    }
    return open;
}

inline std::size_t openDescriptors()
{
    return openDescriptorList().size();
}

/// For a report of descriptors that stayed open.
inline std::string listDescriptors()
{
    std::string list;
    for (const auto& open : openDescriptorList()) {
        list += (list.empty() ? "" : ", ") + open;
    }
    return list;
}

} // namespace fuzzsupport

#endif
