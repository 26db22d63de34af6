/*
 * Makes throwaway identities and TLS 1.3 contexts, and runs a whole session within the calling
 * thread. Data flows from an identity into a context, and from two contexts into a pair, whose
 * handshake() has to succeed before send() and exportKey() can work. No end ever blocks on the
 * other: each OpenSSL call returns at once, and the code here decides which end runs next.
 */
#include "support/tls_memory_pair.h"

#include <openssl/err.h>
#include <openssl/evp.h>

namespace quorva::test {

namespace {

Error openSslError(std::string_view what) { return Error{std::string(what) + ": " + takeOpenSslError()}; }

// Accepts exactly one certificate, signed by itself with an Ed25519 key: the
// untrusted self-signed end certificate is the one error let through.
int acceptSelfSignedEd25519(int preverified, X509_STORE_CTX* store) {
    // OpenSSL may call this more than once for one certificate, and a single 0 ends the handshake.
    // Depth 0 is the end certificate, so a report from deeper means a longer chain.
    if (X509_STORE_CTX_get_error_depth(store) != 0) return 0;
    // An expired certificate, for example, arrives with another error code and is refused here.
    if (!preverified && X509_STORE_CTX_get_error(store) != X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT) return 0;
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    EVP_PKEY* key = cert ? X509_get0_pubkey(cert) : nullptr;
    // OpenSSL calls a certificate self-signed by its names and key identifiers, so the signature
    // itself is checked here. X509_verify may also return a negative value, hence the comparison
    // with 1.
    return key && EVP_PKEY_is_a(key, "ED25519") && X509_verify(cert, key) == 1;
}

}  // namespace

std::string takeOpenSslError() {
    // Later entries are dropped too: a stale one would be blamed for the next failure and would
    // mislead SSL_get_error.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "no OpenSSL error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

Result<TlsIdentity> makeSelfSignedIdentity(std::string_view keyType, std::string_view commonName) {
    TlsIdentity id;
    std::string type(keyType);
    // Only EC takes a curve name as a further argument.
    id.key.reset(type == "EC" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                              : EVP_PKEY_Q_keygen(nullptr, nullptr, type.c_str()));
    id.cert.reset(X509_new());
    if (!id.key || !id.cert) return openSslError("key generation");
    X509* cert = id.cert.get();
    // This points into the certificate, so adding the CN below changes the subject in place. The
    // issuer is copied from it and must therefore be set after the CN.
    X509_NAME* name = X509_get_subject_name(cert);
    std::string cn(commonName);
    // Days, not seconds: a long holds only 68 years of seconds on Windows.
    bool built = X509_set_version(cert, X509_VERSION_3) && ASN1_INTEGER_set(X509_get_serialNumber(cert), 1) &&
                 X509_time_adj_ex(X509_getm_notBefore(cert), -1, 0, nullptr) &&
                 X509_time_adj_ex(X509_getm_notAfter(cert), 36500, 0, nullptr) &&
                 X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                            reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0) &&
                 X509_set_issuer_name(cert, name) && X509_set_pubkey(cert, id.key.get());
    // Ed25519 signs the whole message itself: no separate digest.
    const EVP_MD* digest = type == "ED25519" ? nullptr : EVP_sha256();
    // Signing comes last because the signature covers all the fields set above; the result is its
    // length, or 0 on failure.
    if (!built || X509_sign(cert, id.key.get(), digest) <= 0) return openSslError("certificate");
    return id;
}

Result<SslCtxPtr> makeTls13Context(const TlsIdentity& self, bool server) {
    SslCtxPtr ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
    if (!ctx) return openSslError("context");
    // The context takes its own references to certificate and key, so `self` may go before it
    // does.
    if (!SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) ||
        SSL_CTX_use_certificate(ctx.get(), self.cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), self.key.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1)
        return openSslError("context setup");
    // Without the second flag a server would accept a client that sends no certificate, and the
    // callback would not run.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, acceptSelfSignedEd25519);
    return ctx;
}

MemoryTlsPair::MemoryTlsPair(SSL_CTX* clientCtx, SSL_CTX* serverCtx)
    : client_(SSL_new(clientCtx)), server_(SSL_new(serverCtx)) {
    BIO* clientEnd = nullptr;
    BIO* serverEnd = nullptr;
    // A constructor cannot return an error, so both pointers are emptied and handshake() reports
    // it. Size 0 selects OpenSSL's default buffer size.
    if (!client_ || !server_ || !BIO_new_bio_pair(&clientEnd, 0, &serverEnd, 0)) {
        client_.reset();
        server_.reset();
        return;
    }
    SSL_set_bio(client_.get(), clientEnd, clientEnd);  // each SSL owns its end
    SSL_set_bio(server_.get(), serverEnd, serverEnd);
    SSL_set_connect_state(client_.get());
    SSL_set_accept_state(server_.get());
}

Status MemoryTlsPair::handshake() {
    if (!client_ || !server_) return openSslError("SSL objects");
    bool clientDone = false;
    bool serverDone = false;
    // Each round moves at least one flight; TLS 1.3 needs a handful.
    for (int round = 0; round < 16 && !(clientDone && serverDone); ++round) {
        // The client runs first, so its hello is already waiting when the server gets its turn in
        // the same round.
        for (auto [ssl, done] : {std::pair{client_.get(), &clientDone}, std::pair{server_.get(), &serverDone}}) {
            if (*done) continue;
            int rc = SSL_do_handshake(ssl);
            if (rc == 1) {
                *done = true;
                continue;
            }
            int reason = SSL_get_error(ssl, rc);
            // Wanting to read or write only means that the other end must move first; the next
            // round tries again.
            if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE)
                return openSslError(ssl == client_.get() ? "client handshake" : "server handshake");
        }
    }
    if (!(clientDone && serverDone)) return Error{"handshake did not finish"};
    return {};
}

Result<std::string> MemoryTlsPair::send(SSL* from, SSL* to, std::string_view bytes) {
    std::size_t written = 0;
    // Nothing reads while this writes, so the records must fit into the BIO pair's buffer;
    // otherwise the write fails.
    if (SSL_write_ex(from, bytes.data(), bytes.size(), &written) != 1 || written != bytes.size())
        return openSslError("write");
    std::string received(bytes.size(), '\0');
    std::size_t have = 0;
    // One read gives at most one record, so longer data takes several.
    while (have < received.size()) {
        std::size_t got = 0;
        if (SSL_read_ex(to, received.data() + have, received.size() - have, &got) != 1) return openSslError("read");
        have += got;
    }
    return received;
}

Result<std::vector<unsigned char>> MemoryTlsPair::exportKey(SSL* ssl, std::string_view label, std::size_t size) {
    std::vector<unsigned char> out(size);
    // Both ends get equal bytes only for the same label and size. In TLS 1.3 the size enters the
    // derivation, so a short export is no prefix of a longer one.
    if (SSL_export_keying_material(ssl, out.data(), out.size(), label.data(), label.size(), nullptr, 0, 0) != 1)
        return openSslError("keying material");
    return out;
}

}  // namespace quorva::test
