#ifndef NETWORKING_TEST_HPP
#define NETWORKING_TEST_HPP

namespace networking {
namespace test {

/// Five request/response exchanges between one server and one client.
void testServices();
/// A call with a 3 s budget against a server that takes 5 s to answer.
void testTcpClientTimeout();
/// One client calling two servers, each on its own loop.
void testMultipleConnections();
/// A server moved to another port, then called there.
void testTcpServerChangePort();

} // namespace test
} // namespace networking

#endif
