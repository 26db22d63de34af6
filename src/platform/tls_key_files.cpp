// This device's key and certificate on disk: PEM files in the storage
// folder, readable by the user only, written through the durable replace.
#include <openssl/err.h>
#include <openssl/pem.h>

#include <array>
#include <cstdint>

#include "platform/durable_file.h"
#include "platform/platform.h"
#include "platform/tls.h"
#include "platform/tls_openssl_parts.h"

namespace quorva::platform {

// Reports the oldest entry of OpenSSL's error queue and drops the rest, so a later failure is not
// explained by a leftover entry. With an empty queue only `what` is returned.
std::string libraryError(const char* what) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return what;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return std::string(what) + ": " + text;
}

// An empty string means failure. The buffer fits an Ed25519 key exactly; a longer raw key makes
// the call fail.
std::string rawPublicKey(EVP_PKEY* key) {
    std::array<unsigned char, 32> raw{};
    std::size_t size = raw.size();
    if (EVP_PKEY_get_raw_public_key(key, raw.data(), &size) != 1) return {};
    return std::string(reinterpret_cast<const char*>(raw.data()), size);
}

std::string commonName(X509* cert) {
    constexpr std::size_t maxNameLength = 64;
    char text[maxNameLength + 1] = {};
    int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, text, sizeof text);
    // The length comes from n and not from the terminating zero, so a name is not cut short at a
    // zero byte inside it. A missing name gives n = -1 and thus an empty string.
    return n > 0 ? std::string(text, static_cast<std::size_t>(n) < maxNameLength ? n : maxNameLength) : std::string();
}

namespace {

using Bio = std::unique_ptr<BIO, OpenSslFreer<BIO, BIO_free_all>>;

// Key and certificate are a few hundred bytes.
constexpr std::size_t maxPemFileBytes = 64 << 10;

// Every cause of failure ends in the same short message; for the key, loadOrCreateKeyFiles puts
// the file name in front.
Result<std::string> readPemFile(const std::filesystem::path& file) {
    auto text = readWholeFile(file, maxPemFileBytes);
    if (!text.ok()) return Error{"nicht lesbar"};
    return std::move(text.value());
}

// The BIO reads directly from the string without copying it, so the text must outlive it. The cast
// to int cannot overflow for text from readPemFile, which is limited to 65536 bytes.
Bio memoryOf(const std::string& text) { return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

Key keyFrom(const std::string& pem) {
    return Key(PEM_read_bio_PrivateKey(memoryOf(pem).get(), nullptr, nullptr, nullptr));
}

Cert certificateFrom(const std::string& pem) {
    return Cert(PEM_read_bio_X509(memoryOf(pem).get(), nullptr, nullptr, nullptr));
}

// Gives null both for an unreadable file and for one that does not parse. loadOrMakeKey needs to
// tell these apart and therefore reads in two steps.
Key readKey(const std::filesystem::path& file) {
    auto text = readPemFile(file);
    return text.ok() ? keyFrom(text.value()) : nullptr;
}

Cert readCertificate(const std::filesystem::path& file) {
    auto text = readPemFile(file);
    return text.ok() ? certificateFrom(text.value()) : nullptr;
}

// Writes the key when there is one and the certificate otherwise, so callers pass null for the
// other.
Result<std::string> toPem(EVP_PKEY* key, X509* cert) {
    Bio bio(BIO_new(BIO_s_mem()));
    int ok = key ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
                 : PEM_write_bio_X509(bio.get(), cert);
    if (ok != 1) return Error{libraryError("PEM")};
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    // data points into memory owned by the BIO, hence the copy before it is freed.
    return std::string(data, static_cast<std::size_t>(size));
}

// Written beside the final name and flushed first, so neither a crash nor
// a power cut leaves half a key.
Status savePem(const std::filesystem::path& file, EVP_PKEY* key, X509* cert) {
    auto pem = toPem(key, cert);
    if (!pem.ok()) return pem.error();
    return replaceFileDurably(file, pem.value(), 0600);
}

// Makes a self-signed certificate: subject and issuer are the same name, and the key signs its own
// public half. Returns null when signing fails.
Cert makeCertificate(EVP_PKEY* key, const std::string& deviceUUID) {
    Cert cert(X509_new());
    std::array<std::uint8_t, 8> serial{};
    (void)secureRandomBytes(serial);
    long number = 1;
    for (auto b : serial) number = (number << 8) | b;
    // Clears the top bits so that the serial number is not negative; a zero is replaced by 1
    // below, since a serial must be positive.
    number &= 0x3fffffffffffffffL;
    // Versions count from 0 in the encoding, so 2 stands for X.509 version 3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), number ? number : 1);
    // Valid from 86400 seconds ago, so a peer whose clock runs up to a day behind does not take it
    // for not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
    // 36500 days, a little less than 100 calendar years because leap days are not counted.
    X509_time_adj_ex(X509_getm_notAfter(cert.get()), 100 * 365, 0, nullptr);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(deviceUUID.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    // Ed25519 has its hash built in, so the digest must be null here.
    if (X509_sign(cert.get(), key, nullptr) <= 0) return nullptr;
    return cert;
}

Result<Key> loadOrMakeKey(const std::filesystem::path& file, bool& made) {
    std::error_code ec;
    made = false;
    // A key is made only when the system says for certain that there is no file. If the check
    // itself fails, ec is set and the code goes on to read the file, so an existing key is not
    // overwritten.
    if (!std::filesystem::exists(file, ec) && !ec) {
        Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
        if (!key) return Error{libraryError("Schlüsselerzeugung")};
        // A key that could not be saved is not used either: the next start would make a different
        // one.
        if (auto saved = savePem(file, key.get(), nullptr); !saved.ok()) return saved.error();
        made = true;
        return key;
    }
    auto text = readPemFile(file);
    if (!text.ok()) return text.error();
    Key key = keyFrom(text.value());
    // Other key types also parse as PEM, so the type needs a check of its own.
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return Error{"kein gültiger Ed25519-Schlüssel"};
    return key;
}

// The stored certificate when it belongs to `key` and names the device.
Cert storedCertificate(const std::filesystem::path& file, EVP_PKEY* key, const std::string& deviceUUID) {
    Cert cert = readCertificate(file);
    // An absent, foreign or differently named certificate all give null, and the caller then makes
    // a new one for the same key.
    if (!cert || X509_check_private_key(cert.get(), key) != 1 || commonName(cert.get()) != deviceUUID)
        return nullptr;
    return cert;
}

}  // namespace

// The key is saved before the certificate. If the process stops in between, the next start finds
// the key, misses the certificate and makes only that, so the public key stays the same.
Result<KeyAndCertificate> loadOrCreateKeyFiles(const std::filesystem::path& folder, const std::string& deviceUUID) {
    bool made = false;
    auto key = loadOrMakeKey(folder / tlsKeyFileName, made);
    if (!key.ok()) return Error{std::string(tlsKeyFileName) + ": " + key.message()};
    // A certificate left over from before cannot belong to a key just made, so it is not even
    // read.
    Cert cert = made ? nullptr : storedCertificate(folder / tlsCertFileName, key->get(), deviceUUID);
    if (!cert) {
        cert = makeCertificate(key->get(), deviceUUID);
        if (!cert) return Error{libraryError("Zertifikat")};
        if (auto saved = savePem(folder / tlsCertFileName, nullptr, cert.get()); !saved.ok())
            return Error{std::string(tlsCertFileName) + ": " + saved.message()};
    }
    return KeyAndCertificate{std::move(key.value()), std::move(cert)};
}

// Only reads and creates nothing, unlike loadOrCreateKeyFiles.
std::optional<std::string> storedDeviceId(const std::filesystem::path& folder) {
    Key key = readKey(folder / tlsKeyFileName);
    Cert cert = readCertificate(folder / tlsCertFileName);
    if (!key || !cert || X509_check_private_key(cert.get(), key.get()) != 1) return std::nullopt;
    std::string name = commonName(cert.get());
    if (name.empty()) return std::nullopt;
    return name;
}

}  // namespace quorva::platform
