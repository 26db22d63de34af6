/*
 * Computes SHA-256 through an OpenSSL digest context that each Sha256 object owns: update adds
 * bytes, finishHex returns the digest as text.
 */
#include <openssl/evp.h>

#include "platform/hash.h"

namespace quorva::platform {

struct Sha256::State {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) { EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr); }

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) { EVP_DigestUpdate(state_->ctx, data, size); }

std::string Sha256::finishHex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(state_->ctx, digest, &length);
    // Starts afresh at once, so the same object can hash the next input without leftovers from the
    // last.
    EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
    return hexDigits(digest, length);
}

}  // namespace quorva::platform
