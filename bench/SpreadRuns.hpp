#ifndef NETWORKING_BENCH_SPREADRUNS_HPP
#define NETWORKING_BENCH_SPREADRUNS_HPP

// The spreading section: three library Servers on 127.0.0.1, each on a port
// of its own, called through one Client with kept connections by 16 caller
// threads, given the three as an endpoint list. Runs: the same client
// calling one server (spreading off), spreading over two, spreading over
// three, and spreading over three while one is stopped a third of the way
// through. Every Networking waits under the backoff policy. Prints the table
// and the targets; returns the calls that failed beyond those the stopped
// server had in flight.

#include "Options.hpp"

#include <cstdint>

namespace bench {

std::uint64_t runSpreadSection(const Options& options);

} // namespace bench

#endif
