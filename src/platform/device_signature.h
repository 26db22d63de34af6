// Signatures with this device's Ed25519 key outside a TLS handshake: a
// device proves its key to a relay by signing the relay's challenge, and
// the relay checks that signature against the public key shown. Behind this
// header like every other call into the TLS library.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace quorva::platform {

class DeviceSigner {
public:
    ~DeviceSigner();
    DeviceSigner(const DeviceSigner&) = delete;
    DeviceSigner& operator=(const DeviceSigner&) = delete;

    // The key TlsIdentity keeps in `folder` (tlsKeyFileName); never made
    // here: a device without a key has nothing to prove yet.
    static Result<std::shared_ptr<DeviceSigner>> load(const std::filesystem::path& folder);
    // A fresh key held in memory only (tests, and tools that need a
    // throw-away identity).
    static Result<std::shared_ptr<DeviceSigner>> generate();

    // The raw 32 bytes of the public key.
    const std::string& publicKey() const { return publicKey_; }
    // The 64-byte Ed25519 signature of `message`; none when the library
    // fails.
    std::optional<std::string> sign(std::string_view message) const;

private:
    struct Key;
    explicit DeviceSigner(std::unique_ptr<Key> key);
    std::unique_ptr<Key> key_;
    std::string publicKey_;
};

// Whether `signature` is a valid Ed25519 signature of `message` under the
// raw 32-byte `publicKey`.
bool verifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature);

}  // namespace quorva::platform
