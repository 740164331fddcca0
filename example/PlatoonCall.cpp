// Calls a platoon-create service from the command line, in the clear or over
// TLS, and prints the response; with --count, many calls and a summary, and
// with --keep-connections as well, calls that reuse their connections.

#include "PlatoonCreateNetworkService.hpp"
#include "ToolSupport.hpp"

#include <networking/Networking.hpp>
#include <networking/ServiceClient.hpp>
#include <networking/Tls.hpp>

#include <CLI/CLI.hpp>

#include <boost/asio/error.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <iomanip>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using protocol::PlatoonCreateNetworkMessage;
using Client = networking::service::Client<protocol::PlatoonCreateNetworkService>;
using Clock = std::chrono::steady_clock;

// A day: longer budgets are mistakes, and far longer ones overflow the
// microseconds of a time_duration.
constexpr long MAX_TIMEOUT_MS = 24L * 60 * 60 * 1000;
// Each caller is a thread of its own.
constexpr unsigned MAX_CONCURRENCY = 1024;

// Filled by the option parser in main and only read afterwards, so the caller threads of callMany
// can share it by const reference without a lock.
struct Settings
{
    std::string host;
    std::uint16_t port = 0;
    protocol::VehicleId vehicle = 0;
    // Being set or not picks the request type in requestOf, so a platoon id of 0 given on the
    // command line still makes a leader request.
    std::optional<protocol::PlatoonId> platoon;
    long timeoutMs = 5000;
    // Doubles as the TLS switch: empty means plaintext, both in makeTls and in the hint logic of
    // mayNeedTls.
    std::string authoritiesFile;
    std::string certificateFile;
    std::string keyFile;
    std::string serverName;
    // 0 means --count was not given, and main then makes a single call through callOnce. The
    // option's range starts at 1, so a user cannot ask for 0 calls.
    unsigned count = 0;
    unsigned concurrency = 1;
    bool keepConnections = false;
};

// Builds the TLS context once, before any call is made. A null result means plaintext. Exceptions
// are left to main, which reports them as a usage error and not as a failed call.
std::shared_ptr<const networking::tls::ClientContext> makeTls(const Settings& settings)
{
    if (settings.authoritiesFile.empty()) {
        return nullptr;
    }
    networking::tls::ClientOptions options;
    options.trustedAuthoritiesPem = tools::readFile(settings.authoritiesFile);
    options.serverName = settings.serverName;
    // Testing the certificate alone is enough, because main makes --cert and --key require each
    // other: keyFile is set whenever this branch runs.
    if (!settings.certificateFile.empty()) {
        options.identity = networking::tls::Identity::fromFiles(settings.certificateFile, settings.keyFile);
    }
    return networking::tls::ClientContext::create(options);
}

PlatoonCreateNetworkMessage requestOf(const Settings& settings)
{
    if (settings.platoon) {
        return PlatoonCreateNetworkMessage::leaderRequest(settings.vehicle, *settings.platoon);
    }
    return PlatoonCreateNetworkMessage::followerRequest(settings.vehicle);
}

// The type comes from the peer's response, so it can be a value outside the four cases. callOnce
// prints the number beside this name, which keeps an unknown type identifiable.
const char* typeName(protocol::MessageType type)
{
    switch (type) {
    case protocol::messageTypes::LEADER_REQUEST:
        return "leader request";
    case protocol::messageTypes::FOLLOWER_REQUEST:
        return "follower request";
    case protocol::messageTypes::ACCEPT_RESPONSE:
        return "accept";
    case protocol::messageTypes::REJECT_RESPONSE:
        return "reject";
    default:
        return "unknown";
    }
}

// A TLS server closes a connection whose first bytes are no handshake, so a
// plaintext call to one ends at end of file without a byte of response. (A
// plaintext server that closes mid-response ends the same way; the hint
// says "may".)
bool mayNeedTls(const Settings& settings, const boost::system::error_code& code)
{
    // With authorities given the call already went over TLS, so an end of file there has another
    // cause and the hint would mislead.
    return settings.authoritiesFile.empty() && code == boost::asio::error::eof;
}

constexpr const char* TLS_HINT =
    "hint: the server closed the connection without answering; it may require TLS (--ca FILE)";

// Success means that a response arrived: a reject is printed and still returns 0. The system_error
// handler has to stay ahead of the std::exception one, which would otherwise catch it first and
// lose the error code the hint depends on.
int callOnce(Client& client, const Settings& settings, const boost::posix_time::time_duration& timeout)
{
    try {
        const auto response = client.call(settings.host, settings.port, requestOf(settings), timeout);
        std::cout << "vehicle " << response.getVehicleId() << " type "
                  << static_cast<unsigned>(response.getMessageType()) << " ("
                  << typeName(response.getMessageType()) << ") platoon " << response.getPlatoonId() << '\n';
        return 0;
    } catch (const boost::system::system_error& error) {
        std::cerr << "call failed: " << tools::describe(error) << '\n';
        if (mayNeedTls(settings, error.code())) {
            std::cerr << TLS_HINT << '\n';
        }
    } catch (const std::exception& error) {
        std::cerr << "call failed: " << error.what() << '\n';
    }
    return tools::FAILURE;
}

// `latenciesMs` is not empty.
double percentileMs(std::vector<double>& latenciesMs, double fraction)
{
    // Nearest rank: adding 0.5 before the truncating cast rounds to the closest index. With 100
    // latencies, 0.5 gives 50.0, index 50, and 0.99 gives 98.51, index 98. A fraction of at most 1
    // keeps the index within the vector, and a single latency always gives index 0.
    const auto rank = static_cast<std::size_t>(fraction * static_cast<double>(latenciesMs.size() - 1) + 0.5);
    // Puts only the element at rank in its sorted place, which is cheaper than a full sort. It
    // reorders the caller's vector, hence the non-const reference; later calls with another
    // fraction still work, as they need no particular order.
    std::nth_element(latenciesMs.begin(), latenciesMs.begin() + static_cast<long>(rank), latenciesMs.end());
    return latenciesMs[rank];
}

// `count` calls from `concurrency` threads (no more threads than calls), each
// making its calls one after another; failures are counted by their code.
int callMany(Client& client, const Settings& settings, const boost::posix_time::time_duration& timeout)
{
    // Guards next, latenciesMs, failures and hintTls while the callers run. After the joins this
    // thread reads them without it.
    std::mutex mutex;
    std::vector<double> latenciesMs;
    std::map<std::string, unsigned> failures;
    bool hintTls = false;
    // Calls claimed so far, not calls finished.
    unsigned next = 0;
    const auto request = requestOf(settings);
    const auto started = Clock::now();
    std::vector<std::thread> callers;
    // With --count 10 and --concurrency 16 only 10 threads start, since the other 6 would find
    // nothing to claim.
    const unsigned callerCount = std::min(settings.concurrency, settings.count);
    const auto makeCalls = [&] {
        for (;;) {
            {
                // The lock covers just the claim and is released before the call; held any longer,
                // it would make the callers take turns. Since next grows by one under this lock,
                // testing for equality cannot skip past the count.
                std::lock_guard<std::mutex> lock(mutex);
                if (next == settings.count) {
                    return;
                }
                ++next;
            }
            std::string failure;
            bool failureHintsTls = false;
            const auto callStart = Clock::now();
            // Nothing thrown by a call may leave this lambda: an exception escaping a
            // std::thread's function ends the process.
            try {
                // The response is dropped, so a reject counts as a call that succeeded.
                client.call(settings.host, settings.port, request, timeout);
            } catch (const boost::system::system_error& error) {
                failure = tools::codeName(error.code());
                failureHintsTls = mayNeedTls(settings, error.code());
            } catch (const std::exception& error) {
                failure = error.what();
            }
            // Taken before locking, so waiting for the other callers' bookkeeping does not inflate
            // the latency.
            const std::chrono::duration<double, std::milli> took = Clock::now() - callStart;
            std::lock_guard<std::mutex> lock(mutex);
            if (failure.empty()) {
                latenciesMs.push_back(took.count());
            } else {
                ++failures[failure];
                hintTls = hintTls || failureHintsTls;
            }
        }
    };
    for (unsigned caller = 0; caller < callerCount; ++caller) {
        // Returning early is possible only while no thread runs, because destroying a joinable
        // std::thread ends the process. With some callers started, the loop is left instead and
        // control goes on to the joins.
        try {
            callers.emplace_back(makeCalls);
        } catch (const std::system_error& error) {
            // Out of threads: the callers that run share the calls left.
            if (callers.empty()) {
                std::cerr << "platoon-call: cannot start a caller: " << error.what() << '\n';
                return tools::FAILURE;
            }
            std::cerr << "platoon-call: started " << callers.size() << " of " << callerCount
                      << " callers: " << error.what() << '\n';
            break;
        }
    }
    for (auto& caller : callers) {
        caller.join();
    }
    // Wall time from before the first thread was started until the last one ended; it is the
    // divisor of the rate below.
    const std::chrono::duration<double> elapsed = Clock::now() - started;
    unsigned failed = 0;
    // Each claimed call adds either one latency or one failure, so this sum and the size of
    // latenciesMs together make up settings.count.
    for (const auto& entry : failures) {
        failed += entry.second;
    }
    std::cout << settings.count << " calls, " << failed << " failed";
    for (const auto& entry : failures) {
        std::cout << "; " << entry.second << " x " << entry.first;
    }
    std::cout << '\n';
    if (settings.keepConnections) {
        const auto kept = client.statistics();
        std::cout << "connections: " << kept.opened << " opened, " << kept.reused << " reused, " << kept.retried
                  << " retried\n";
    }
    // A failed call says nothing about the service's speed: a refused one
    // takes microseconds, a timed-out one the whole budget.
    if (latenciesMs.empty()) {
        std::cout << "no call succeeded: no rate or latencies\n";
    } else {
        // The rate counts successes only: 180 of them in 2 s print as 90.0 calls/s. The precision
        // stays set on the stream, so the 3 given before p50 applies to p99 as well.
        std::cout << std::fixed << std::setprecision(1)
                  << static_cast<double>(latenciesMs.size()) / elapsed.count() << " calls/s, p50 "
                  << std::setprecision(3) << percentileMs(latenciesMs, 0.5) << " ms, p99 "
                  << percentileMs(latenciesMs, 0.99) << " ms";
        if (failed != 0) {
            std::cout << " (the " << latenciesMs.size() << " calls that succeeded)";
        }
        std::cout << '\n';
    }
    if (hintTls) {
        std::cerr << TLS_HINT << '\n';
    }
    return failed == 0 ? 0 : tools::FAILURE;
}

} // namespace

// Options are parsed first, then the TLS files are loaded, and only then is the loop started and
// the service called. A problem with the files therefore ends with USAGE_ERROR before any
// connection is tried, while later problems end with FAILURE.
int main(int argc, char** argv)
{
    Settings settings;
    CLI::App app("Calls a platoon-create service and prints the response.", "platoon-call");
    app.add_option("host", settings.host, "host name or numeric address of the service")->required();
    app.add_option("port", settings.port, "port of the service")
        ->required()
        ->transform(tools::decimalBetween(1, 65535));
    app.add_option("--vehicle", settings.vehicle, "vehicle id of the request")->required();
    app.add_option("--platoon", settings.platoon, "ask to lead this platoon (default: ask to follow)");
    app.add_option("--timeout", settings.timeoutMs, "budget of each call in milliseconds")
        ->transform(tools::decimalBetween(1, MAX_TIMEOUT_MS))
        ->capture_default_str();
    auto* ca = app.add_option("--ca", settings.authoritiesFile, "TLS: authorities the server's certificate must chain to")
                   ->check(CLI::ExistingFile);
    auto* cert = app.add_option("--cert", settings.certificateFile, "TLS: this client's certificate chain (PEM)")
                     ->check(CLI::ExistingFile);
    auto* key =
        app.add_option("--key", settings.keyFile, "TLS: private key of the certificate (PEM)")->check(CLI::ExistingFile);
    auto* serverName =
        app.add_option("--server-name", settings.serverName, "TLS: name the server's certificate must carry");
    // Together these leave either no identity or a complete one: --key pulls in --cert, which
    // pulls in --ca. makeTls relies on this, as it ignores the certificate and server name when
    // there are no authorities.
    cert->needs(ca);
    cert->needs(key);
    key->needs(cert);
    serverName->needs(ca);
    app.add_option("--count", settings.count, "make this many calls and print a summary")
        ->transform(tools::decimalBetween(1, std::numeric_limits<unsigned>::max()));
    app.add_option("--concurrency",
                   settings.concurrency,
                   "threads making the calls of --count (one per call at most)")
        ->transform(tools::decimalBetween(1, MAX_CONCURRENCY))
        ->capture_default_str();
    // The dependency is looked up by name at this point, so --count has to be added to the app
    // before this flag.
    app.add_flag("--keep-connections",
                 settings.keepConnections,
                 "with --count, a call reuses a connection an earlier one left open (idle at most 15 s), and the "
                 "summary says how many were opened and reused")
        ->needs("--count");
    // A negative status means go on; anything else is the exit status to end with.
    if (const int status = tools::parse(app, argc, argv); status >= 0) {
        return status;
    }

    std::shared_ptr<const networking::tls::ClientContext> tls;
    try {
        tls = makeTls(settings);
    } catch (const std::exception& error) {
        std::cerr << "platoon-call: " << error.what() << '\n';
        return tools::USAGE_ERROR;
    }
    try {
        // Declared before the client that uses it, so it is destroyed after the client.
        networking::Networking net(networking::WaitPolicy::backoff);
        Client::Options options;
        options.tls = tls;
        options.keepConnections = settings.keepConnections;
        Client client(net, options);
        const auto timeout = boost::posix_time::milliseconds(settings.timeoutMs);
        return settings.count == 0 ? callOnce(client, settings, timeout) : callMany(client, settings, timeout);
    } catch (const std::exception& error) { // its loop thread did not start, say
        std::cerr << "platoon-call: " << error.what() << '\n';
        return tools::FAILURE;
    }
}
