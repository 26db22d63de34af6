// The OpenSSL the program is linked with (the system's on Linux, the one
// built from Debian's source for Windows) speaks TLS 1.3 with self-signed
// Ed25519 certificates both ways and exports the same keying material on
// both ends.
#include <gtest/gtest.h>

#include "support/tls_memory_pair.h"

namespace quorva::test {
namespace {

TEST(TlsHandshake, SelfSignedEd25519BothWaysWithRecordsAndKeyExport) {
    auto clientId = makeSelfSignedIdentity("ED25519", "Laptop");
    auto serverId = makeSelfSignedIdentity("ED25519", "Büro-PC");
    ASSERT_TRUE(clientId.ok()) << clientId.message();
    ASSERT_TRUE(serverId.ok()) << serverId.message();
    auto clientCtx = makeTls13Context(clientId.value(), false);
    auto serverCtx = makeTls13Context(serverId.value(), true);
    ASSERT_TRUE(clientCtx.ok()) << clientCtx.message();
    ASSERT_TRUE(serverCtx.ok()) << serverCtx.message();

    MemoryTlsPair pair(clientCtx->get(), serverCtx->get());
    auto done = pair.handshake();
    ASSERT_TRUE(done.ok()) << done.message();
    EXPECT_EQ(SSL_version(pair.client()), TLS1_3_VERSION);
    EXPECT_EQ(SSL_version(pair.server()), TLS1_3_VERSION);

    // Each end holds the other's certificate.
    CertPtr seenByClient(SSL_get1_peer_certificate(pair.client()));
    CertPtr seenByServer(SSL_get1_peer_certificate(pair.server()));
    ASSERT_TRUE(seenByClient && seenByServer);
    EXPECT_EQ(X509_cmp(seenByClient.get(), serverId->cert.get()), 0);
    EXPECT_EQ(X509_cmp(seenByServer.get(), clientId->cert.get()), 0);

    auto there = pair.send(pair.client(), pair.server(), std::string("hallo\0server", 12));
    ASSERT_TRUE(there.ok()) << there.message();
    EXPECT_EQ(there.value(), std::string("hallo\0server", 12));
    auto back = pair.send(pair.server(), pair.client(), "zurück");
    ASSERT_TRUE(back.ok()) << back.message();
    EXPECT_EQ(back.value(), "zurück");

    auto clientKey = pair.exportKey(pair.client(), "EXPORTER-quorva-test", 32);
    auto serverKey = pair.exportKey(pair.server(), "EXPORTER-quorva-test", 32);
    auto otherLabel = pair.exportKey(pair.client(), "EXPORTER-quorva-other", 32);
    ASSERT_TRUE(clientKey.ok() && serverKey.ok() && otherLabel.ok()) << clientKey.message();
    EXPECT_EQ(clientKey.value(), serverKey.value());
    EXPECT_NE(clientKey.value(), otherLabel.value());
    EXPECT_NE(clientKey.value(), std::vector<unsigned char>(32, 0));
}

TEST(TlsHandshake, RefusesCertificatesThatAreNotSelfSignedEd25519) {
    enum class Flaw { none, clientKeyIsP256, serverKeyIsP256, clientSignedByAnotherKey };
    struct Case {
        Flaw flaw;
        bool succeeds;
    } cases[] = {
        {Flaw::none, true},
        {Flaw::clientKeyIsP256, false},
        {Flaw::serverKeyIsP256, false},
        {Flaw::clientSignedByAnotherKey, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.flaw));
        auto clientId = makeSelfSignedIdentity(c.flaw == Flaw::clientKeyIsP256 ? "EC" : "ED25519", "Client");
        auto serverId = makeSelfSignedIdentity(c.flaw == Flaw::serverKeyIsP256 ? "EC" : "ED25519", "Server");
        ASSERT_TRUE(clientId.ok() && serverId.ok());
        if (c.flaw == Flaw::clientSignedByAnotherKey) {
            // Same name as issuer and subject, the client's own public key,
            // but the signature comes from someone else's key.
            auto stranger = makeSelfSignedIdentity("ED25519", "Fremd");
            ASSERT_TRUE(stranger.ok());
            ASSERT_GT(X509_sign(clientId->cert.get(), stranger->key.get(), nullptr), 0);
        }
        auto clientCtx = makeTls13Context(clientId.value(), false);
        auto serverCtx = makeTls13Context(serverId.value(), true);
        ASSERT_TRUE(clientCtx.ok() && serverCtx.ok());
        MemoryTlsPair pair(clientCtx->get(), serverCtx->get());
        auto done = pair.handshake();
        EXPECT_EQ(done.ok(), c.succeeds) << (done.ok() ? "" : done.message());
        if (!c.succeeds) {
            // Nothing crosses a refused connection.
            EXPECT_FALSE(pair.send(pair.client(), pair.server(), "x").ok());
        }
    }
}

}  // namespace
}  // namespace quorva::test
