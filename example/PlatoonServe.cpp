// Serves the platoon-create protocol from the command line, in the clear or
// over TLS, and prints one line per exchange and per reported error. On
// SIGINT or SIGTERM it stops accepting, lets the exchanges in progress finish
// (for --drain-ms at most), says how many did, and exits. With
// --keep-connections a connection carries one request after another.

#include "ListenAddress.hpp"
#include "PlatoonCreateNetworkService.hpp"
#include "ToolSupport.hpp"

#include <networking/Networking.hpp>
#include <networking/ServiceServer.hpp>
#include <networking/Tls.hpp>

#include <CLI/CLI.hpp>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <csignal>
#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace {

using protocol::PlatoonCreateNetworkMessage;
using Server = networking::service::Server<protocol::PlatoonCreateNetworkService>;

// Every exchange in progress holds a descriptor; this is more than most
// systems let a process open.
constexpr std::size_t MAX_CONCURRENT = 65536;

// CLI11 writes parsed values straight into these fields, so an option left off the command line
// keeps the default given here. main passes the filled object on to makeTls and copies the rest
// into the server's options.
struct Settings
{
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;
    protocol::PlatoonId platoon = 42;
    std::size_t concurrent = 1;
    std::string certificateFile;
    std::string keyFile;
    std::string clientAuthoritiesFile;
    bool noClientCertificate = false;
    std::uint32_t drainMilliseconds = 5000;
    bool keepConnections = false;
};

// Returns null when no certificate was named, and a null context is how main asks for a server in
// the clear. Throws when a file cannot be read, which main turns into USAGE_ERROR.
std::shared_ptr<const networking::tls::ServerContext> makeTls(const Settings& settings)
{
    if (settings.certificateFile.empty()) {
        return nullptr;
    }
    networking::tls::ServerOptions options;
    options.identity = networking::tls::Identity::fromFiles(settings.certificateFile, settings.keyFile);
    // Client certificates are required unless they were waived. main has already refused a
    // certificate with neither authorities nor a waiver, so when this is true the authorities
    // below are filled in too.
    options.requireClientCertificate = !settings.noClientCertificate;
    if (!settings.clientAuthoritiesFile.empty()) {
        options.trustedAuthoritiesPem = tools::readFile(settings.clientAuthoritiesFile);
    }
    return networking::tls::ServerContext::create(options);
}

} // namespace

int main(int argc, char** argv)
{
    Settings settings;
    CLI::App app("Answers every platoon-create request with an accept into one platoon.", "platoon-serve");
    app.add_option("--address", settings.address, "address (or host name) to listen on")
        ->capture_default_str();
    // The transform drops leading zeros before CLI11 converts the text, so "0080" means port 80
    // and is not read as octal. The upper bound is the largest value a uint16_t holds.
    app.add_option("--port", settings.port, "port to listen on (0: the system chooses)")
        ->transform(tools::decimalBetween(0, 65535))
        ->capture_default_str();
    app.add_option("--platoon", settings.platoon, "platoon id of every accept")->capture_default_str();
    app.add_option("--concurrent", settings.concurrent, "exchanges served at once")
        ->transform(tools::decimalBetween(1, MAX_CONCURRENT))
        ->capture_default_str();
    auto* cert = app.add_option("--cert", settings.certificateFile, "TLS: certificate chain (PEM), leaf first")
                     ->check(CLI::ExistingFile);
    auto* key = app.add_option("--key", settings.keyFile, "TLS: private key of the certificate (PEM)")
                    ->check(CLI::ExistingFile);
    auto* clientCa = app.add_option("--client-ca",
                                    settings.clientAuthoritiesFile,
                                    "TLS: authorities that client certificates must chain to")
                         ->check(CLI::ExistingFile);
    auto* noClientCert =
        app.add_flag("--no-client-cert", settings.noClientCertificate, "TLS: serve clients without a certificate");
    // needs() works in one direction only, so the certificate and the key each name the other. The
    // two client options mean nothing without TLS, and they exclude each other because one demands
    // a client certificate and the other waives it.
    cert->needs(key);
    key->needs(cert);
    clientCa->needs(cert);
    noClientCert->needs(cert);
    clientCa->excludes(noClientCert);
    app.add_option("--drain-ms",
                   settings.drainMilliseconds,
                   "on SIGINT or SIGTERM, how long exchanges in progress may take to finish")
        ->check([](const std::string& text) {
            // An empty result tells CLI11 that the text passed; anything else is the error
            // message. "250" passes, while "-1", "1.5" and an empty argument do not.
            return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos
                       ? std::string()
                       : std::string("a number of milliseconds is decimal digits");
        })
        ->capture_default_str();
    app.add_flag("--keep-connections",
                 settings.keepConnections,
                 "a connection waits for its next request after each response (until 30 s idle)");
    // tools::parse returns -1 to go on, so 0 after --help must end the program here as well.
    if (const int status = tools::parse(app, argc, argv); status >= 0) {
        return status;
    }
    // The needs and excludes rules cannot say "one of these two", so it is tested by hand: --cert
    // and --key alone end here with status 2.
    if (!settings.certificateFile.empty() && settings.clientAuthoritiesFile.empty() &&
        !settings.noClientCertificate) {
        std::cerr << "platoon-serve: --cert needs --client-ca FILE (mutual TLS) or --no-client-cert\n";
        return tools::USAGE_ERROR;
    }
    try {
        // The result replaces what the user typed, and it is what advertiseService gets below.
        settings.address = tools::numericListenAddress(settings.address);
    } catch (const std::invalid_argument& error) {
        std::cerr << "platoon-serve: " << error.what() << '\n'
                  << "platoon-serve: " << tools::LISTEN_ADDRESS_HINT << '\n';
        return tools::USAGE_ERROR;
    }

    // Blocked before any thread starts, so every thread inherits the mask and
    // only sigwait() below takes the signals.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Without the block, the default action of SIGINT or SIGTERM would end the process at once,
    // with no drain and no summary. sigwait also requires its signals to be blocked beforehand.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    Server::Options options;
    options.maxConcurrentExchanges = settings.concurrent;
    options.keepConnections = settings.keepConnections;
    try {
        // Loaded in a try block of its own, so that bad certificate files exit with USAGE_ERROR
        // while a failure to listen or serve exits with FAILURE.
        options.tls = makeTls(settings);
    } catch (const std::exception& error) {
        std::cerr << "platoon-serve: " << error.what() << '\n';
        return tools::USAGE_ERROR;
    }
    try {
        networking::Networking net;
        auto server = Server::create(net, options);
        // The callbacks run on the loop thread, main prints too. Once main
        // has said it stopped, the callbacks print nothing more.
        std::mutex outputMutex;
        // Read and written only with outputMutex held, so a plain bool is enough.
        bool stopped = false;
        const auto platoon = settings.platoon;
        server->advertiseService(
            settings.address,
            settings.port,
            [&outputMutex, &stopped, platoon](const Server::Peer& peer, const PlatoonCreateNetworkMessage& request) {
                // Held until the callback returns, so the pieces of one line cannot mix with
                // output from main.
                std::lock_guard<std::mutex> lock(outputMutex);
                // A request handled after the summary still gets its accept; only the printed line
                // is left out.
                if (stopped) {
                    return PlatoonCreateNetworkMessage::acceptResponse(request.getVehicleId(), platoon);
                }
                std::cout << "served vehicle " << request.getVehicleId() << " from " << peer.endpoint;
                // Tested before use because a peer may have no certificate, as when
                // --no-client-cert is given.
                if (peer.certificate) {
                    std::cout << " (client " << peer.certificate->subject << ")";
                }
                std::cout << std::endl;
                return PlatoonCreateNetworkMessage::acceptResponse(request.getVehicleId(), platoon);
            },
            [&outputMutex, &stopped](const boost::system::system_error& error) {
                std::lock_guard<std::mutex> lock(outputMutex);
                if (!stopped) {
                    std::cout << "error: " << tools::describe(error) << std::endl;
                }
            });
        {
            // The inner block frees the mutex before sigwait. Held any longer, it would stall the
            // first callback until a signal came.
            std::lock_guard<std::mutex> lock(outputMutex);
            // Asks the server for its endpoint instead of printing the settings, since with --port
            // 0 the system picks the port.
            std::cout << "listening on " << server->localEndpoint() << (options.tls ? " (TLS)" : "") << std::endl;
        }
        int signal = 0;
        // main sleeps here for the whole life of the service while the loop thread answers
        // requests.
        sigwait(&stopSignals, &signal);
        // The counters run from the start of the server, so this snapshot is what the drain is
        // measured against.
        const auto before = server->statistics();
        server->drain(boost::posix_time::milliseconds(settings.drainMilliseconds));
        const auto after = server->statistics();
        {
            // Exchanges taken between the first look and the stop count as
            // finished or cut short too.
            std::lock_guard<std::mutex> lock(outputMutex);
            // Set under the same lock as the summary, so a callback has either printed its line
            // already or sees the flag and stays quiet.
            stopped = true;
            // Failed exchanges count as finished too. With 10 answered and 1 failed before, then
            // 12 and 2 after, the result is 14 - 11 = 3.
            const auto finished = (after.answered + after.failed) - (before.answered + before.failed);
            std::cout << "stopped: " << finished << (finished == 1 ? " exchange" : " exchanges") << " finished, "
                      << after.inProgress << " cut short" << std::endl;
        }
        // Released while outputMutex and stopped still exist. Both are declared after server, so
        // at the end of the block they would be destroyed before it, though its callbacks refer to
        // them.
        server.reset();
    } catch (const std::exception& error) {
        std::cerr << "platoon-serve: " << error.what() << '\n';
        return tools::FAILURE;
    }
    // A stop by signal is a success even when the drain time ran out and some exchanges were cut
    // short.
    return 0;
}
