// The key-exchange groups of TLS contexts: the groups the options name are
// the ones a call negotiates, a list that shares none fails the handshake,
// and without the option a context negotiates what OpenSSL's own default
// contexts negotiate on this system.
#include "SslReason.hpp"
#include "TlsServiceSupport.hpp"

#include <networking/detail/tls/OpenSslHandles.hpp>

#include <gtest/gtest.h>

#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <atomic>
#include <ostream>
#include <string>

namespace {

using namespace testsupport;
using networking::detail::BioHandle;
using networking::detail::PrivateKeyHandle;
using networking::detail::SslContextHandle;
using networking::detail::SslHandle;
using networking::detail::X509Handle;

// The group of the latest handshake a server finished (one server per test).
std::atomic<int> negotiatedGroup{0};

void recordGroup(const SSL* ssl, int where, int)
{
    if (where & SSL_CB_HANDSHAKE_DONE) {
        negotiatedGroup = SSL_get_negotiated_group(const_cast<SSL*>(ssl));
    }
}

std::shared_ptr<const tls::ServerContext> recordingServerContext(const std::string& groups)
{
    auto options = serverUsing(certificates().server);
    options.keyExchangeGroups = groups;
    auto context = tls::ServerContext::create(options);
    SSL_CTX_set_info_callback(context->nativeHandle(), recordGroup);
    return context;
}

std::shared_ptr<const tls::ClientContext> clientContextWith(const std::string& groups)
{
    auto options = clientUsing(certificates().client);
    options.keyExchangeGroups = groups;
    return tls::ClientContext::create(options);
}

struct GroupCase
{
    const char* name;
    const char* clientGroups;
    const char* serverGroups;
    int negotiated; // 0: none, the handshake fails
};

void PrintTo(const GroupCase& scenario, std::ostream* out)
{
    *out << scenario.name;
}

class TlsKeyExchange : public testing::TestWithParam<GroupCase>
{};

TEST_P(TlsKeyExchange, NegotiatesAGroupBothSidesName)
{
    negotiatedGroup = 0;
    TestServer server(CONCURRENT, recordingServerContext(GetParam().serverGroups));
    TestClient client(clientContextWith(GetParam().clientGroups));
    const auto outcome = client.call(ClientPath::blocking, server.port(), 5);
    if (GetParam().negotiated == 0) {
        EXPECT_FALSE(outcome.response) << outcome;
        EXPECT_EQ(outcome.code, sslReason(SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE)) << outcome;
        ASSERT_TRUE(eventually([&] {
            return !server.seen().reports().empty();
        }));
        EXPECT_EQ(server.seen().reports().front().code, sslReason(SSL_R_NO_SUITABLE_KEY_SHARE))
            << server.seen().reports().front().what;
        EXPECT_EQ(negotiatedGroup, 0);
        return;
    }
    ASSERT_TRUE(outcome.response) << outcome;
    EXPECT_EQ(negotiatedGroup, GetParam().negotiated)
        << OBJ_nid2sn(negotiatedGroup) << " instead of " << OBJ_nid2sn(GetParam().negotiated);
}

INSTANTIATE_TEST_SUITE_P(
    Groups,
    TlsKeyExchange,
    testing::Values(GroupCase{"X25519", "X25519", "X25519", NID_X25519},
                    GroupCase{"P256", "P-256", "P-256", NID_X9_62_prime256v1},
                    GroupCase{"P384", "P-384", "P-384", NID_secp384r1},
                    // The client's key share is for X25519; the server asks it again for P-256.
                    GroupCase{"ServerTakesTheClientsSecond", "X25519:P-256", "P-256", NID_X9_62_prime256v1},
                    GroupCase{"ServerNamesOnlyOne", "", "X25519", NID_X25519},
                    GroupCase{"NoneShared", "X25519", "P-256", 0}),
    [](const auto& info) {
        return std::string(info.param.name);
    });

// A handshake between two SSL objects in memory; the group it negotiated.
int groupOfHandshake(SSL_CTX* serverContext, SSL_CTX* clientContext)
{
    SslHandle server(SSL_new(serverContext));
    SslHandle client(SSL_new(clientContext));
    BIO* serverSide = nullptr;
    BIO* clientSide = nullptr;
    if (!server || !client || BIO_new_bio_pair(&serverSide, 0, &clientSide, 0) != 1) {
        throw std::runtime_error("cannot make an in-memory TLS pair");
    }
    SSL_set_bio(server.get(), serverSide, serverSide);
    SSL_set_bio(client.get(), clientSide, clientSide);
    SSL_set_accept_state(server.get());
    SSL_set_connect_state(client.get());
    for (int round = 0; round < 20; ++round) {
        const int clientDone = SSL_do_handshake(client.get());
        const int serverDone = SSL_do_handshake(server.get());
        if (clientDone == 1 && serverDone == 1) {
            return SSL_get_negotiated_group(server.get());
        }
    }
    return 0;
}

SslContextHandle plainOpenSslServer()
{
    SslContextHandle context(SSL_CTX_new(TLS_server_method()));
    const auto& identity = certificates().server;
    BioHandle chain(BIO_new_mem_buf(identity.certificateChainPem.data(), -1));
    BioHandle key(BIO_new_mem_buf(identity.privateKeyPem.data(), -1));
    X509Handle certificate(PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr));
    PrivateKeyHandle privateKey(PEM_read_bio_PrivateKey(key.get(), nullptr, nullptr, nullptr));
    if (!context || !certificate || !privateKey ||
        SSL_CTX_use_certificate(context.get(), certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(context.get(), privateKey.get()) != 1) {
        throw std::runtime_error("cannot make a plain OpenSSL server context");
    }
    return context;
}

TEST(TlsKeyExchangeDefault, IsWhatOpenSslsOwnDefaultContextsNegotiate)
{
    const auto plainServer = plainOpenSslServer();
    const SslContextHandle plainClient(SSL_CTX_new(TLS_client_method()));
    ASSERT_TRUE(plainClient);
    const int systemDefault = groupOfHandshake(plainServer.get(), plainClient.get());
    ASSERT_NE(systemDefault, 0);

    auto serverOptions = serverUsing(certificates().server);
    serverOptions.requireClientCertificate = false; // the plain client has none
    const auto ours = tls::ServerContext::create(serverOptions);
    const auto ourClient = tls::ClientContext::create(clientUsing(std::nullopt));
    EXPECT_EQ(groupOfHandshake(ours->nativeHandle(), plainClient.get()), systemDefault) << "our server";
    EXPECT_EQ(groupOfHandshake(plainServer.get(), ourClient->nativeHandle()), systemDefault) << "our client";
    EXPECT_EQ(groupOfHandshake(ours->nativeHandle(), ourClient->nativeHandle()), systemDefault)
        << "both ours";
}

} // namespace
