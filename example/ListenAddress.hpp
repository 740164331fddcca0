#ifndef PLATOON_LISTENADDRESS_HPP
#define PLATOON_LISTENADDRESS_HPP

// What platoon-serve listens on: the server takes only a numeric address, so a
// host name is resolved here, through the system's resolver, to its first
// address.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <stdexcept>
#include <string>

namespace tools {

/// What to say after the reason an address was refused.
constexpr const char* LISTEN_ADDRESS_HINT =
    "give a numeric address (such as 127.0.0.1 or ::1) or a name the system resolves";

/// `address` when it is numeric, else the first address the name resolves to;
/// std::invalid_argument saying why when there is none.
inline std::string numericListenAddress(const std::string& address)
{
    if (address.empty()) {
        throw std::invalid_argument("--address is empty");
    }
    boost::system::error_code error;
    boost::asio::ip::make_address(address, error);
    if (!error) {
        return address;
    }
    boost::asio::io_context context;
    boost::asio::ip::tcp::resolver resolver(context);
    // No address_configured flag: on a host with only a loopback interface it
    // would hide localhost's addresses.
    const auto results =
        resolver.resolve(address, "0", boost::asio::ip::tcp::resolver::numeric_service, error);
    if (error) {
        throw std::invalid_argument("--address " + address + ": " + error.message());
    }
    if (results.empty()) {
        throw std::invalid_argument("--address " + address + ": no address");
    }
    return results.begin()->endpoint().address().to_string();
}

} // namespace tools

#endif
