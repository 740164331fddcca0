// Serves the platoon-create protocol from the command line, in the clear or
// over TLS, and prints one line per exchange and per reported error. Stops
// cleanly on SIGINT or SIGTERM.

#include "ListenAddress.hpp"
#include "PlatoonCreateNetworkService.hpp"
#include "ToolSupport.hpp"

#include <networking/Networking.hpp>
#include <networking/ServiceServer.hpp>
#include <networking/Tls.hpp>

#include <CLI/CLI.hpp>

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
};

std::shared_ptr<const networking::tls::ServerContext> makeTls(const Settings& settings)
{
    if (settings.certificateFile.empty()) {
        return nullptr;
    }
    networking::tls::ServerOptions options;
    options.identity = networking::tls::Identity::fromFiles(settings.certificateFile, settings.keyFile);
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
    cert->needs(key);
    key->needs(cert);
    clientCa->needs(cert);
    noClientCert->needs(cert);
    clientCa->excludes(noClientCert);
    if (const int status = tools::parse(app, argc, argv); status >= 0) {
        return status;
    }
    if (!settings.certificateFile.empty() && settings.clientAuthoritiesFile.empty() &&
        !settings.noClientCertificate) {
        std::cerr << "platoon-serve: --cert needs --client-ca FILE (mutual TLS) or --no-client-cert\n";
        return tools::USAGE_ERROR;
    }
    try {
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
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    Server::Options options;
    options.maxConcurrentExchanges = settings.concurrent;
    try {
        options.tls = makeTls(settings);
    } catch (const std::exception& error) {
        std::cerr << "platoon-serve: " << error.what() << '\n';
        return tools::USAGE_ERROR;
    }
    try {
        networking::Networking net;
        auto server = Server::create(net, options);
        std::mutex outputMutex; // the callbacks run on the loop thread, main prints too
        const auto platoon = settings.platoon;
        server->advertiseService(
            settings.address,
            settings.port,
            [&outputMutex, platoon](const Server::Peer& peer, const PlatoonCreateNetworkMessage& request) {
                std::lock_guard<std::mutex> lock(outputMutex);
                std::cout << "served vehicle " << request.getVehicleId() << " from " << peer.endpoint;
                if (peer.certificate) {
                    std::cout << " (client " << peer.certificate->subject << ")";
                }
                std::cout << std::endl;
                return PlatoonCreateNetworkMessage::acceptResponse(request.getVehicleId(), platoon);
            },
            [&outputMutex](const boost::system::system_error& error) {
                std::lock_guard<std::mutex> lock(outputMutex);
                std::cout << "error: " << tools::describe(error) << std::endl;
            });
        {
            std::lock_guard<std::mutex> lock(outputMutex);
            std::cout << "listening on " << server->localEndpoint() << (options.tls ? " (TLS)" : "") << std::endl;
        }
        int signal = 0;
        sigwait(&stopSignals, &signal);
        server->stop();
        server.reset();
        std::lock_guard<std::mutex> lock(outputMutex);
        std::cout << "stopped" << std::endl;
    } catch (const std::exception& error) {
        std::cerr << "platoon-serve: " << error.what() << '\n';
        return tools::FAILURE;
    }
    return 0;
}
