// TLS 1.3 between two SSL objects in one process, joined by a BIO pair
// instead of a socket, each side with a freshly made self-signed Ed25519
// certificate and each requiring the other's. Shows, on Linux and under
// Wine alike, that the OpenSSL the program links does the handshake peers
// use: version, certificates both ways, records, keying-material export.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "platform/error.h"

namespace quorva::test {

struct OpenSslFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
    void operator()(SSL* p) const { SSL_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree>;
using CertPtr = std::unique_ptr<X509, OpenSslFree>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, OpenSslFree>;
using SslPtr = std::unique_ptr<SSL, OpenSslFree>;

struct TlsIdentity {
    KeyPtr key;
    CertPtr cert;
};

// A new key pair of the given type ("ED25519", or "EC" for P-256 to show a
// refusal) and a certificate for it, signed by itself.
Result<TlsIdentity> makeSelfSignedIdentity(std::string_view keyType, std::string_view commonName);

// TLS 1.3 only; presents `self` and requires a certificate of the peer that
// is one self-signed Ed25519 certificate with a valid signature. Which key
// that must be is for the caller to decide afterwards.
Result<SslCtxPtr> makeTls13Context(const TlsIdentity& self, bool server);

// The first error on OpenSSL's error queue as text (the queue is emptied).
std::string takeOpenSslError();

class MemoryTlsPair {
public:
    MemoryTlsPair(SSL_CTX* clientCtx, SSL_CTX* serverCtx);

    // Drives both ends until both have finished the handshake; fails with
    // OpenSSL's reason when either gives up.
    Status handshake();
    // Writes `bytes` on one end and reads as many on the other.
    Result<std::string> send(SSL* from, SSL* to, std::string_view bytes);
    // RFC 5705/8446 keying material for `label`, `size` bytes.
    Result<std::vector<unsigned char>> exportKey(SSL* ssl, std::string_view label, std::size_t size);

    SSL* client() const { return client_.get(); }
    SSL* server() const { return server_.get(); }

private:
    SslPtr client_;
    SslPtr server_;
};

}  // namespace quorva::test
