#ifndef PLATOON_TOOLSUPPORT_HPP
#define PLATOON_TOOLSUPPORT_HPP

// What the two command-line programs share: exit statuses, argument parsing
// that maps every usage error to one status, and how errors are printed.

#include <CLI/CLI.hpp>

#include <boost/system/system_error.hpp>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tools {

constexpr int FAILURE = 1;
constexpr int USAGE_ERROR = 2;

/// Parses the command line; returns -1 to go on, else the exit status (0
/// after --help, USAGE_ERROR after a message on stderr).
inline int parse(CLI::App& app, int argc, char** argv)
{
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error) == 0 ? 0 : USAGE_ERROR;
    }
    return -1;
}

/// A transform for an integer option: decimal digits only (no sign, no "0x"),
/// between `least` and `most`; the message names the bound that was broken
/// ("must be at least 1"). CLI11 reads "0x10" as hex and "010" as octal, so
/// the digits are handed on without their leading zeros.
inline CLI::Validator decimalBetween(std::uint64_t least, std::uint64_t most)
{
    return CLI::Validator(
        [least, most](std::string& text) -> std::string {
            if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
                return "must be a decimal number from " + std::to_string(least) + " to " +
                       std::to_string(most) + " (got " + text + ")";
            }
            std::uint64_t value = 0;
            const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
            if (parsed.ec == std::errc::result_out_of_range || value > most) {
                return "must be at most " + std::to_string(most) + " (got " + text + ")";
            }
            if (value < least) {
                return "must be at least " + std::to_string(least) + " (got " + text + ")";
            }
            text = std::to_string(value);
            return {};
        },
        std::to_string(least) + ".." + std::to_string(most));
}

/// The whole of a file; std::runtime_error naming it when it cannot be read.
inline std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    if (!file || !(text << file.rdbuf())) {
        throw std::runtime_error("cannot read " + path);
    }
    return text.str();
}

/// "category:value (message)": a failure's code, as a person can match it.
inline std::string codeName(const boost::system::error_code& code)
{
    return std::string(code.category().name()) + ":" + std::to_string(code.value()) + " (" + code.message() + ")";
}

/// The code and then what() with whatever detail the failure carries. The
/// code is named once: the " [category:value ...]" that Boost 1.79 and newer
/// append to what() is left out, so the line reads the same on every Boost.
inline std::string describe(const boost::system::system_error& error)
{
    std::string what = error.what();
    const std::string appended =
        " [" + std::string(error.code().category().name()) + ":" + std::to_string(error.code().value());
    const auto at = what.rfind(appended);
    if (at != std::string::npos && what.back() == ']') {
        what.erase(at);
    }
    return codeName(error.code()) + ": " + what;
}

} // namespace tools

#endif
