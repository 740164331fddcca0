# Sets NETWORKING_HAVE_COROUTINES when the compiler builds Asio coroutines
# with -std=c++20 (g++ 12, clang 14 with a Boost that knows them).
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS -std=c++20)
set(CMAKE_REQUIRED_LIBRARIES Boost::headers)
check_cxx_source_compiles([=[
#include <utility> // Boost 1.74's awaitable.hpp uses std::exchange without it
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
boost::asio::awaitable<int> one() { co_return 1; }
int main() { boost::asio::io_context loop; boost::asio::co_spawn(loop, one(), boost::asio::detached); loop.run(); }
]=] NETWORKING_HAVE_COROUTINES)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_LIBRARIES)
