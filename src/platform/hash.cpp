/*
 * Spells bytes as lowercase hex, two digits for each byte.
 */
#include "platform/hash.h"

namespace quorva::platform {

std::string hexDigits(const unsigned char* bytes, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        // High half first: 0xA7 gives 'a' (10), then '7'.
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

}  // namespace quorva::platform
