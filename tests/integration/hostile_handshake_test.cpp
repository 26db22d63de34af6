// Handshakes that go wrong on the shared peer port: each connection is
// closed, and the listener goes on serving everyone else in plain packets.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "support/test_support.h"
#include "support/two_engines.h"

namespace quorva {
namespace {

using namespace std::chrono_literals;

// True when the other side ends the connection within `limit`.
bool closedWithin(int fd, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        // Incoming bytes, such as a TLS alert, are read and dropped. Zero is an orderly end and a
        // negative result an error such as a reset; both count as closed.
        if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return true;
    }
    return false;
}


// Owns both pointers and must not be copied, or each would be freed twice. Both free functions
// take null, so a signer that holds only a key, or nothing, is fine.
struct Certificate {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    ~Certificate() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

// A certificate for `key` signed by `signer` (itself when null), with
// `padding` bytes of an extension of no meaning.
void makeCertificate(Certificate& c, EVP_PKEY* signer, std::size_t padding) {
    c.cert = X509_new();
    // The stored number is one less than the version: 2 means X.509 v3, which extensions need.
    X509_set_version(c.cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c.cert), 7);
    X509_gmtime_adj(X509_getm_notBefore(c.cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c.cert), 3600);
    X509_set_pubkey(c.cert, c.key);
    X509_NAME* name = X509_get_subject_name(c.cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fremd"), -1, -1, 0);
    if (signer) {
        X509_NAME* issuer = X509_NAME_new();
        X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("aussteller"), -1,
                                   -1, 0);
        // Copies the name, so the local one can be freed right after.
        X509_set_issuer_name(c.cert, issuer);
        X509_NAME_free(issuer);
    } else {
        X509_set_issuer_name(c.cert, name);
    }
    if (padding) {
        std::string value = "ASN1:UTF8String:" + std::string(padding, 'x');
        X509_EXTENSION* ext = X509V3_EXT_conf(nullptr, nullptr, "1.2.3.4", value.c_str());
        if (ext) {
            X509_add_ext(c.cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
    }
    // Ed25519 takes no separate digest, so X509_sign must get null for it. The signing key decides
    // this, not the key inside the certificate. Signing comes last because the signature covers
    // every field set above.
    bool ed = EVP_PKEY_get_id(signer ? signer : c.key) == EVP_PKEY_ED25519;
    X509_sign(c.cert, signer ? signer : c.key, ed ? nullptr : EVP_sha256());
}

// A TLS 1.3 client on `fd`, showing `cert` (none when null); runs the
// handshake and then `after` on the open descriptor.
void tlsClient(int fd, const Certificate* cert, const std::function<void(SSL*, int)>& after) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    if (cert) {
        SSL_CTX_use_certificate(ctx, cert->cert);
        SSL_CTX_use_PrivateKey(ctx, cert->key);
    }
    SSL* ssl = SSL_new(ctx);
    // The descriptor stays the caller's: SSL_free does not close it, so the test can still watch
    // it for the listener's close.
    SSL_set_fd(ssl, fd);
    // In TLS 1.3 the client is done once it has sent its own certificate and Finished, before the
    // server has judged them. A result of 1 is therefore no acceptance; a refusal shows only when
    // the connection closes.
    if (SSL_connect(ssl) == 1 && after) after(ssl, fd);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
}

class HostileHandshakes : public test::TwoEngines {
protected:
    // Well below the 5 s the test allows for a close, so a stalled handshake runs out in time.
    void tuneBoth(EngineOptions& options) override { options.tlsHandshakeTimeout = 1s; }
};

TEST_F(HostileHandshakes, EachIsClosedAndTheListenerServesOthers) {
    const int port = b->peerListener().port();
    struct Case {
        const char* name;
        std::function<void(int)> act;
    };
    auto withCertificate = [](const char* type, bool selfSigned, std::size_t padding) {
        return [=](int fd) {
            Certificate c, signer;
            c.key = std::string(type) == "EC" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                                              : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
            ASSERT_NE(c.key, nullptr);
            // The signer lends only its key. For a self-signed certificate it stays null, and
            // makeCertificate then signs with c.key.
            if (!selfSigned) signer.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
            makeCertificate(c, signer.key, padding);
            tlsClient(fd, &c, nullptr);
        };
    };
    const Case cases[] = {
        {"stalls after the first byte", [](int fd) { (void)::send(fd, "\x16", 1, 0); }},
        {"garbage after 0x16",
         [](int fd) {
             // 0x16 is the type of a TLS handshake record. The bytes behind it read as a record
             // length of 0x7f7f, 32639 bytes, above the 16384 bytes of plaintext a record may
             // hold.
             std::string junk = "\x16" + std::string(300, '\x7f');
             (void)::send(fd, junk.data(), junk.size(), 0);
         }},
        {"no certificate", [](int fd) { tlsClient(fd, nullptr, nullptr); }},
        {"P-256 certificate", withCertificate("EC", true, 0)},
        {"Ed25519 certificate signed by another key", withCertificate("ED25519", false, 0)},
        {"oversized certificate", withCertificate("ED25519", true, 20000)},
        {"plain frames inside TLS",
         [](int fd) {
             Certificate c;
             c.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
             makeCertificate(c, nullptr, 0);
             // Writes past the SSL object onto the socket, so an unencrypted frame arrives where a
             // TLS record is due.
             tlsClient(fd, &c, [](SSL*, int raw) {
                 std::string frame = test::frameBytes(R"({"type":"deviceListSync","deviceName":"x"})");
                 (void)::send(raw, frame.data(), frame.size(), 0);
             });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = test::connectSocketFrom("127.0.0.3", port);
        ASSERT_GE(fd, 0);
        c.act(fd);
        // Checked before the test closes its own end, so the end seen here is the listener's
        // doing.
        EXPECT_TRUE(closedWithin(fd, 5s));
        ::close(fd);
    }
    // Everyone else is still served, in plain packets as before.
    test::RawPeer peer(port, "127.0.0.2");
    NetworkPacket sync;
    sync.Type = "deviceListSync";
    sync.DeviceName = "Nachbar";
    sync.RequestID = "sync-1";
    peer.send(sync);
    auto reply = peer.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Type, "deviceListSync");
    std::size_t handshakeLines = 0;
    for (auto& line : b->log().lines()) handshakeLines += line.find("TLS-Handshake mit 127.0.0.3") != std::string::npos;
    EXPECT_GE(handshakeLines, 1u);
}

}  // namespace
}  // namespace quorva
