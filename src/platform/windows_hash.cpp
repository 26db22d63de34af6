/*
 * Computes SHA-256 with the Windows CNG functions: update() may be called any number of times to
 * feed in a message, and finishHex() ends it and returns the digest as hex digits. Each Sha256
 * owns one algorithm provider and one hash object made from it, which serves one message after
 * another.
 */
#include <windows.h>

#include <bcrypt.h>

#include "platform/hash.h"

namespace quorva::platform {

// A reusable hash object: BCRYPT_HASH_REUSABLE_FLAG lets finishHex() start
// over without creating a new one.
struct Sha256::State {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    State() {
        if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_HASH_REUSABLE_FLAG) == 0)
            BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, BCRYPT_HASH_REUSABLE_FLAG);
    }
    ~State() {
        // The hash goes first, because it was made from the provider.
        if (hash) BCryptDestroyHash(hash);
        if (alg) BCryptCloseAlgorithmProvider(alg, 0);
    }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
    auto* p = static_cast<const unsigned char*>(data);
    // BCryptHashData takes a 32-bit length.
    while (size > 0 && state_->hash) {
        // At most 1 GiB per call, well within a ULONG.
        ULONG step = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
        BCryptHashData(state_->hash, const_cast<PUCHAR>(p), step, 0);
        p += step;
        size -= step;
    }
}

std::string Sha256::finishHex() {
    unsigned char digest[32] = {};
    if (state_->hash) BCryptFinishHash(state_->hash, digest, sizeof digest, 0);
    return hexDigits(digest, sizeof digest);
}

}  // namespace quorva::platform
