# Sets NETWORKING_HAVE_COROUTINES when the compiler builds Asio coroutines
# with -std=c++20, and NETWORKING_COROUTINE_DEFINITIONS to what the targets
# need for it: Boost 1.74 recognises the standard coroutines of g++ but not
# those of clang 14, which work once Asio is told they are there.
include(CheckCXXSourceCompiles)
set(networking_coroutine_probe [=[
#include <utility> // Boost 1.74's awaitable.hpp uses std::exchange without it
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
boost::asio::awaitable<int> one() { co_return 1; }
int main() { boost::asio::io_context loop; boost::asio::co_spawn(loop, one(), boost::asio::detached); loop.run(); }
]=])
set(CMAKE_REQUIRED_LIBRARIES Boost::headers)
set(CMAKE_REQUIRED_FLAGS -std=c++20)
check_cxx_source_compiles("${networking_coroutine_probe}" NETWORKING_HAVE_ASIO_COROUTINES)
set(NETWORKING_COROUTINE_DEFINITIONS "")
if(NETWORKING_HAVE_ASIO_COROUTINES)
  set(NETWORKING_HAVE_COROUTINES ON)
else()
  set(CMAKE_REQUIRED_DEFINITIONS -DBOOST_ASIO_HAS_CO_AWAIT -DBOOST_ASIO_HAS_STD_COROUTINE)
  check_cxx_source_compiles("${networking_coroutine_probe}" NETWORKING_HAVE_ASIO_COROUTINES_WHEN_TOLD)
  unset(CMAKE_REQUIRED_DEFINITIONS)
  if(NETWORKING_HAVE_ASIO_COROUTINES_WHEN_TOLD)
    set(NETWORKING_HAVE_COROUTINES ON)
    set(NETWORKING_COROUTINE_DEFINITIONS BOOST_ASIO_HAS_CO_AWAIT BOOST_ASIO_HAS_STD_COROUTINE)
  else()
    set(NETWORKING_HAVE_COROUTINES OFF)
  endif()
endif()
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_LIBRARIES)
