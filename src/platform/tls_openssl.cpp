// TLS 1.3 between Quorva devices through OpenSSL. Trust is not a chain up
// to an authority: each side shows one self-signed Ed25519 certificate, and
// the layers above pin the key to the device it names.
#include "platform/tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <cctype>
#include <cstdio>

#include "platform/hash.h"
#include "platform/socket_primitives.h"
#include "platform/tls_openssl_parts.h"
#include "platform/tls_session.h"

namespace quorva::platform {
namespace {

// Far above the few hundred bytes of a real certificate, far below what
// would let a peer make us hold much.
constexpr long maxCertificateBytes = 8 << 10;
constexpr std::size_t readBufferBytes = 256 << 10;
constexpr long writeBufferBytes = 256 << 10;
constexpr const char* cipherSuites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* comparisonLabel = "EXPORTER-quorva-comparison-code";

// A peer's certificate is taken when it is one self-signed Ed25519
// certificate and nothing more; who it belongs to is decided by pinning.
int acceptSelfSignedEd25519(X509_STORE_CTX* store, void*) {
    X509* cert = X509_STORE_CTX_get0_cert(store);
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(store);
    EVP_PKEY* key = cert ? X509_get0_pubkey(cert) : nullptr;
    bool good = key && EVP_PKEY_get_id(key) == EVP_PKEY_ED25519 && (!chain || sk_X509_num(chain) <= 1) &&
                X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)) == 0 &&
                X509_verify(cert, key) == 1;
    if (!good) X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return good ? 1 : 0;
}

SSL_CTX* makeContext(bool server, EVP_PKEY* key, X509* cert) {
    SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (!ctx) return nullptr;
    bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1 &&
              SSL_CTX_set_ciphersuites(ctx, cipherSuites) == 1 && SSL_CTX_use_certificate(ctx, cert) == 1 &&
              SSL_CTX_use_PrivateKey(ctx, key) == 1;
    if (!ok) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, acceptSelfSignedEd25519, nullptr);
    SSL_CTX_set_max_cert_list(ctx, maxCertificateBytes);
    // No tickets: after the handshake only our own packets cross, so a
    // readable socket always means a packet (or the end).
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Several records per read from the socket: a large frame then costs
    // few system calls, as on a plain connection.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, readBufferBytes);
    return ctx;
}

// A read returns one record at most: the records already taken in from
// the socket fill the rest of the caller's buffer without waiting, so a
// large packet costs few reads and readiness checks. What ends the stream
// or fails is left for the next read to report.
std::size_t takeTakenIn(SSL* ssl, char* out, std::size_t size) {
    std::size_t total = 0;
    while (total < size && SSL_has_pending(ssl)) {
        std::size_t got = 0;
        if (SSL_read_ex(ssl, out + total, size - total, &got) != 1) {
            ERR_clear_error();
            break;
        }
        total += got;
    }
    return total;
}

// Records are gathered and leave in few system calls: a large packet would
// otherwise cost one call per 16 KiB record. writeAll flushes at its end.
bool gatherRecords(SSL* ssl) {
    BIO* buffer = BIO_new(BIO_f_buffer());
    if (!buffer) return false;
    if (BIO_set_write_buffer_size(buffer, writeBufferBytes) != 1) {
        BIO_free(buffer);
        return false;
    }
    BIO* socket = SSL_get_wbio(ssl);
    BIO_up_ref(socket);
    SSL_set0_wbio(ssl, BIO_push(buffer, socket));
    return true;
}

SocketError handshakeError(const std::string& what) { return {SocketError::Kind::other, what}; }

}  // namespace

struct TlsIdentity::Contexts {
    SSL_CTX* client = nullptr;
    SSL_CTX* server = nullptr;
    ~Contexts() {
        SSL_CTX_free(client);
        SSL_CTX_free(server);
    }
};

TlsIdentity::~TlsIdentity() = default;

Result<std::shared_ptr<TlsIdentity>> TlsIdentity::loadOrCreate(const std::filesystem::path& folder,
                                                               const std::string& deviceUUID) {
    auto files = loadOrCreateKeyFiles(folder, deviceUUID);
    if (!files.ok()) return files.error();
    EVP_PKEY* key = files->key.get();
    X509* cert = files->cert.get();
    std::shared_ptr<TlsIdentity> identity(new TlsIdentity());
    identity->publicKey_ = rawPublicKey(key);
    identity->contexts_ = std::make_unique<Contexts>();
    identity->contexts_->client = makeContext(false, key, cert);
    identity->contexts_->server = makeContext(true, key, cert);
    if (!identity->contexts_->client || !identity->contexts_->server || identity->publicKey_.empty())
        return Error{libraryError("TLS-Kontext")};
    return identity;
}

std::string keyFingerprint(const std::string& publicKey) {
    Sha256 hash;
    hash.update(publicKey.data(), publicKey.size());
    auto digest = hash.finishHex();
    std::string out;
    for (std::size_t i = 0; i < digest.size(); ++i) {
        if (i > 0 && i % 4 == 0) out += ' ';
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(digest[i])));
    }
    return out;
}

Result<std::unique_ptr<TlsSession>, SocketError> TlsSession::handshake(std::intptr_t handle,
                                                                       const TlsIdentity& identity, TlsRole role,
                                                                       const Deadline& deadline) {
    bool server = role == TlsRole::server;
    SSL* ssl = SSL_new(server ? identity.contexts().server : identity.contexts().client);
    if (!ssl) return handshakeError(libraryError("SSL_new"));
    std::unique_ptr<TlsSession> session(new TlsSession(handle, ssl));
    os::setNonBlocking(handle);
    SSL_set_fd(ssl, static_cast<int>(handle));
    if (server) SSL_set_accept_state(ssl);
    else SSL_set_connect_state(ssl);
    for (;;) {
        ERR_clear_error();
        int rc = SSL_do_handshake(ssl);
        if (rc == 1) break;
        if (auto err = session->waitAfter(rc, deadline)) return *err;
    }
    X509* cert = SSL_get0_peer_certificate(ssl);
    if (!cert) return handshakeError("kein Zertifikat");
    if (!gatherRecords(ssl)) return handshakeError(libraryError("BIO"));
    session->peer_.publicKey = rawPublicKey(X509_get0_pubkey(cert));
    session->peer_.deviceUUID = commonName(cert);
    session->peer_.cipher = SSL_get_cipher_name(ssl);
    return session;
}

TlsSession::~TlsSession() { SSL_free(static_cast<SSL*>(ssl_)); }

std::optional<SocketError> TlsSession::waitAfter(int rc, const Deadline& deadline) {
    auto* ssl = static_cast<SSL*>(ssl_);
    switch (SSL_get_error(ssl, rc)) {
        case SSL_ERROR_WANT_READ:
            return os::waitUntilReady(handle_, false, os::millisecondsLeft(deadline));
        case SSL_ERROR_WANT_WRITE:
            return os::waitUntilReady(handle_, true, os::millisecondsLeft(deadline));
        case SSL_ERROR_ZERO_RETURN:
            return SocketError{SocketError::Kind::closed, "EOF"};
        case SSL_ERROR_SYSCALL: {
            // An end without close_notify is taken as the end of the stream.
            unsigned long code = ERR_peek_error();
            if (code == 0) return SocketError{SocketError::Kind::closed, "EOF"};
            return SocketError{SocketError::Kind::other, libraryError("TLS")};
        }
        default: {
            if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                ERR_clear_error();
                return SocketError{SocketError::Kind::closed, "EOF"};
            }
            return SocketError{SocketError::Kind::other, libraryError("TLS")};
        }
    }
}

Result<std::size_t, SocketError> TlsSession::readSome(void* out, std::size_t size, const Deadline& deadline) {
    auto* ssl = static_cast<SSL*>(ssl_);
    for (;;) {
        ERR_clear_error();
        std::size_t got = 0;
        int rc = SSL_read_ex(ssl, out, size, &got);
        if (rc == 1) return got + takeTakenIn(ssl, static_cast<char*>(out) + got, size - got);
        if (SSL_get_error(ssl, rc) == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
        if (auto err = waitAfter(rc, deadline)) {
            if (err->kind == SocketError::Kind::closed) return std::size_t{0};
            return *err;
        }
    }
}

std::optional<SocketError> TlsSession::writeAll(const void* data, std::size_t size, const Deadline& deadline) {
    auto* ssl = static_cast<SSL*>(ssl_);
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        ERR_clear_error();
        std::size_t moved = 0;
        int rc = SSL_write_ex(ssl, p, size, &moved);
        if (rc == 1) {
            p += moved;
            size -= moved;
            continue;
        }
        if (auto err = waitAfter(rc, deadline)) return err;
    }
    BIO* out = SSL_get_wbio(ssl);
    while (BIO_flush(out) <= 0) {
        if (!BIO_should_retry(out)) return SocketError{SocketError::Kind::other, libraryError("TLS")};
        if (auto err = os::waitUntilReady(handle_, true, os::millisecondsLeft(deadline))) return err;
    }
    return std::nullopt;
}

// Readable means a packet byte (or the end) is there, not just part of a
// record: the record is taken in without waiting to find out.
bool TlsSession::readable(int milliseconds) {
    auto* ssl = static_cast<SSL*>(ssl_);
    if (SSL_pending(ssl) > 0) return true;
    if (os::waitUntilReady(handle_, false, milliseconds)) return false;
    ERR_clear_error();
    char byte;
    std::size_t got = 0;
    int rc = SSL_peek_ex(ssl, &byte, 1, &got);
    if (rc == 1) return true;
    int error = SSL_get_error(ssl, rc);
    ERR_clear_error();
    return error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE;
}

std::optional<std::string> TlsSession::comparisonCode() const {
    std::array<unsigned char, 8> material{};
    if (SSL_export_keying_material(static_cast<SSL*>(ssl_), material.data(), material.size(), comparisonLabel,
                                   std::char_traits<char>::length(comparisonLabel), nullptr, 0, 0) != 1)
        return std::nullopt;
    std::uint64_t number = 0;
    for (auto b : material) number = (number << 8) | b;
    char text[8];
    std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(number % 1000000));
    return std::string(text);
}

}  // namespace quorva::platform
