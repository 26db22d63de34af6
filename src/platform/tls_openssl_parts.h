// What the two OpenSSL files share: owners of the library's objects and the
// few readings of a key or certificate both need. Private to the platform
// folder: the other folders use tls.h.
#pragma once

#ifndef QUORVA_PLATFORM_INTERNAL
#error "tls_openssl_parts.h belongs to the platform folder; include platform/tls.h instead"
#endif

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/error.h"

namespace quorva::platform {

template <typename T, void (*Free)(T*)>
struct OpenSslFreer {
    void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, OpenSslFreer<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, OpenSslFreer<X509, X509_free>>;

// `what`, followed by the library's first queued error (which is taken).
std::string libraryError(const char* what);

// The raw 32 bytes of an Ed25519 public key; empty when it has none.
std::string rawPublicKey(EVP_PKEY* key);

// The common name a certificate carries, cut to a device id's length.
std::string commonName(X509* cert);

// This device's key and the certificate that names it (tls_key_files.cpp).
struct KeyAndCertificate {
    Key key;
    Cert cert;
};

// Reads key and certificate from `folder`, makes and stores whichever is
// missing (the certificate also when it names another device or belongs to
// another key). An unreadable or unusable key file is an error.
Result<KeyAndCertificate> loadOrCreateKeyFiles(const std::filesystem::path& folder, const std::string& deviceUUID);

}  // namespace quorva::platform
