// Encrypted peer connections: this device's long-term Ed25519 key with its
// self-signed certificate, and TLS 1.3 on top of a TcpConnection. Every
// call into the TLS library sits behind this header (tls_openssl.cpp), so
// each OS links the same code against its own build of the library.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/socket.h"

namespace quorva::platform {

// This device's key and certificate, ready for either side of a handshake.
class TlsIdentity {
public:
    ~TlsIdentity();
    TlsIdentity(const TlsIdentity&) = delete;
    TlsIdentity& operator=(const TlsIdentity&) = delete;

    // Reads the key and the certificate from `folder`, or makes them
    // (readable by the user only) when there is no key yet. The certificate
    // names `deviceUUID`, so a handshake alone tells which device claims the
    // key; it is made anew when it names another. A key file that is there
    // but cannot be read or used is an error: it is never replaced behind
    // the user's back.
    static Result<std::shared_ptr<TlsIdentity>> loadOrCreate(const std::filesystem::path& folder,
                                                             const std::string& deviceUUID);

    // The raw 32 bytes of the public key.
    const std::string& publicKey() const { return publicKey_; }

    struct Contexts;
    Contexts& contexts() const { return *contexts_; }

private:
    TlsIdentity() = default;
    std::string publicKey_;
    std::unique_ptr<Contexts> contexts_;
};

enum class TlsRole { client, server };

// The file names inside the storage folder.
inline constexpr const char* tlsKeyFileName = ".device_key.pem";
inline constexpr const char* tlsCertFileName = ".device_cert.pem";

// The device id the stored certificate names, when key and certificate are
// both readable and belong together; nullopt otherwise.
std::optional<std::string> storedDeviceId(const std::filesystem::path& folder);

// SHA-256 of a raw public key as upper-case hex in groups of four.
std::string keyFingerprint(const std::string& publicKey);

// What the other side of a finished handshake showed.
struct TlsPeer {
    std::string publicKey;   // raw 32 bytes of its Ed25519 key
    std::string deviceUUID;  // the name its certificate carries
    std::string cipher;      // the negotiated suite, for the log
};

}  // namespace quorva::platform
