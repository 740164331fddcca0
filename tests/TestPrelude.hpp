#ifndef NETWORKING_TESTS_TESTPRELUDE_HPP
#define NETWORKING_TESTS_TESTPRELUDE_HPP

// Compiled once per build and put in front of every test source
// (tests/CMakeLists.txt precompiles it): GoogleTest, the library's public
// headers and the example protocol, which nearly every test program parses.
//
// The example service's Server and Client are declared instantiated
// elsewhere: TestPreludeInstances.cpp instantiates them once, so that the
// programs that use them do not each compile the whole server and client
// again. Other services are still instantiated where they are used.

#include <networking/Message.hpp>
#include <networking/Networking.hpp>
#include <networking/ServiceClient.hpp>
#include <networking/ServiceServer.hpp>
#include <networking/Tls.hpp>
#include <networking/Utils.hpp>

#include "PlatoonCreateNetworkService.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern template class networking::service::Server<protocol::PlatoonCreateNetworkService>;
extern template class networking::service::Client<protocol::PlatoonCreateNetworkService>;

#ifdef __clang__
namespace testprelude {

// Never called. Clang instantiates the inline members of a class declared
// instantiated elsewhere in every source that uses them, and keeps in a
// precompiled header the instantiations that the header itself needs: naming
// the members most tests use here makes that work part of the prelude.
inline void useTheExampleService(networking::Networking& net,
                                 const std::shared_ptr<const networking::tls::ServerContext>& serverTls,
                                 const std::shared_ptr<const networking::tls::ClientContext>& clientTls)
{
    using Server = networking::service::Server<protocol::PlatoonCreateNetworkService>;
    using Client = networking::service::Client<protocol::PlatoonCreateNetworkService>;
    using Message = protocol::PlatoonCreateNetworkMessage;
    Server::Options options;
    options.tls = serverTls;
    auto server = Server::create(net, options);
    server = Server::create(net);
    server->advertiseService(
        "127.0.0.1",
        0,
        [](const Server::Endpoint&, const Message& request) {
            return request;
        },
        [](const boost::system::system_error&) {});
    server->advertiseService("127.0.0.1", 0, [](const Server::Peer&, const Message& request) {
        return request;
    });
    server->localEndpoint();
    server->statistics();
    server->stop();
    Client client(net, clientTls);
    Client(net).call("127.0.0.1", 0, Message::followerRequest(1), boost::posix_time::seconds(1));
    client.call("127.0.0.1", 0, Message::followerRequest(1));
}

} // namespace testprelude
#endif

#endif
