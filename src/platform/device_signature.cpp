/*
 * Signs messages with the device's Ed25519 key and checks such signatures through OpenSSL. A
 * signer comes from load(), which reads a PEM key from a folder, or from generate(), whose new key
 * is not written to disk here. Both check the key before they construct the signer, which derives
 * the raw public key once. verifyEd25519() needs no signer, only the raw key, the message and the
 * signature.
 */
#include "platform/device_signature.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>

#include "platform/durable_file.h"
#include "platform/tls.h"

namespace quorva::platform {
namespace {

// Ed25519 fixes both lengths, so other sizes can be refused before OpenSSL is asked.
constexpr std::size_t publicKeyBytes = 32;
constexpr std::size_t signatureBytes = 64;
constexpr std::size_t maxKeyFileBytes = 64 << 10;

// The allocation can fail, so users test `ctx` first; freeing a null context does nothing.
struct DigestContext {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

// Returns an empty string when OpenSSL fails or reports another length than 32.
std::string rawPublicKey(EVP_PKEY* key) {
    std::array<unsigned char, publicKeyBytes> raw{};
    std::size_t size = raw.size();
    if (EVP_PKEY_get_raw_public_key(key, raw.data(), &size) != 1 || size != publicKeyBytes) return {};
    return std::string(reinterpret_cast<const char*>(raw.data()), size);
}

}  // namespace

// Freeing a null key does nothing, so a Key whose loading failed can be destroyed like any other.
struct DeviceSigner::Key {
    EVP_PKEY* pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }
};

// The public key is read through key_, because `key` is empty after the move; key_ must therefore
// stay declared before publicKey_.
DeviceSigner::DeviceSigner(std::unique_ptr<Key> key) : key_(std::move(key)), publicKey_(rawPublicKey(key_->pkey)) {}
// Defined here because unique_ptr can destroy a Key only where its type is complete.
DeviceSigner::~DeviceSigner() = default;

Result<std::shared_ptr<DeviceSigner>> DeviceSigner::load(const std::filesystem::path& folder) {
    auto text = readWholeFile(folder / tlsKeyFileName, maxKeyFileBytes);
    if (!text.ok()) return Error{"Geräteschlüssel nicht lesbar"};
    // The BIO reads from `text` without copying, so `text` must outlive it. The cast to int cannot
    // overflow, as the file is limited to 65536 bytes.
    BIO* bio = BIO_new_mem_buf(text->data(), static_cast<int>(text->size()));
    auto key = std::make_unique<Key>();
    key->pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    // PEM can hold other kinds of key, for instance RSA, so the type is checked as well as the
    // parsing.
    if (!key->pkey || EVP_PKEY_get_id(key->pkey) != EVP_PKEY_ED25519) return Error{"kein gültiger Ed25519-Schlüssel"};
    return std::shared_ptr<DeviceSigner>(new DeviceSigner(std::move(key)));
}

Result<std::shared_ptr<DeviceSigner>> DeviceSigner::generate() {
    auto key = std::make_unique<Key>();
    key->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!key->pkey) return Error{"Schlüsselerzeugung fehlgeschlagen"};
    return std::shared_ptr<DeviceSigner>(new DeviceSigner(std::move(key)));
}

std::optional<std::string> DeviceSigner::sign(std::string_view message) const {
    DigestContext digest;
    std::array<unsigned char, signatureBytes> out{};
    // Goes in as the room in `out` and comes back as the signature's length.
    std::size_t size = out.size();
    // Ed25519 signs the message itself: no digest is named.
    if (!digest.ctx || EVP_DigestSignInit(digest.ctx, nullptr, nullptr, nullptr, key_->pkey) != 1 ||
        EVP_DigestSign(digest.ctx, out.data(), &size, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1)
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(out.data()), size);
}

bool verifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature) {
    if (publicKey.size() != publicKeyBytes || signature.size() != signatureBytes) return false;
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(publicKey.data()),
                                                publicKey.size());
    if (!key) return false;
    DigestContext digest;
    // A failed setup and a signature that does not match both give false; the caller cannot tell
    // them apart.
    bool good = digest.ctx && EVP_DigestVerifyInit(digest.ctx, nullptr, nullptr, nullptr, key) == 1 &&
                EVP_DigestVerify(digest.ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                                 signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                                 message.size()) == 1;
    EVP_PKEY_free(key);
    return good;
}

}  // namespace quorva::platform
