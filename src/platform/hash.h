// An incremental SHA-256, for checking streamed files on both ends of a
// transfer. libcrypto on POSIX (posix_hash.cpp), BCrypt on Windows
// (windows_hash.cpp).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace quorva::platform {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size);
    // The digest of everything so far as 64 lowercase hex digits; the hash
    // starts over afterwards.
    std::string finishHex();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// 32 digest bytes as 64 lowercase hex digits.
std::string hexDigits(const unsigned char* bytes, std::size_t size);

}  // namespace quorva::platform
