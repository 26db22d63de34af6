// Frame and chunk lengths travel as four bytes, most significant first.
#pragma once

#include <cstdint>

namespace quorva {

inline void putLength32(std::uint8_t* out, std::uint32_t length) {
    out[0] = static_cast<std::uint8_t>(length >> 24);
    out[1] = static_cast<std::uint8_t>(length >> 16);
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length);
}

inline std::uint32_t readLength32(const std::uint8_t* in) {
    return std::uint32_t(in[0]) << 24 | std::uint32_t(in[1]) << 16 | std::uint32_t(in[2]) << 8 | in[3];
}

}  // namespace quorva
