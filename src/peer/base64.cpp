#include "peer/base64.h"

#include <array>
#include <cstring>

// GCC and Clang only; not for Windows, where GCC spills 256-bit registers
// to a stack that is only 16-byte aligned, with aligned moves.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
#include <immintrin.h>
#define QUORVA_BASE64_AVX2 1
#endif

namespace quorva {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint32_t invalid = 0xFFFFFFFF;

// Two output characters for every 12-bit value.
struct PairTable {
    std::array<char, 8192> chars{};
    constexpr PairTable() {
        for (int i = 0; i < 4096; ++i) {
            chars[2 * i] = alphabet[i >> 6];
            chars[2 * i + 1] = alphabet[i & 63];
        }
    }
};
constexpr PairTable pairs;

// For each input position in a block of four, the 6 bits already shifted
// to their place in the 24-bit group (invalid characters set high bits).
struct DecodeTables {
    std::array<std::array<std::uint32_t, 256>, 4> shifted{};
    constexpr DecodeTables() {
        for (auto& table : shifted) table.fill(invalid);
        for (std::uint32_t v = 0; v < 64; ++v) {
            auto c = static_cast<unsigned char>(alphabet[v]);
            shifted[0][c] = v << 18;
            shifted[1][c] = v << 12;
            shifted[2][c] = v << 6;
            shifted[3][c] = v;
        }
    }
};
constexpr DecodeTables tables;

inline std::uint32_t valueOf(unsigned char c) { return tables.shifted[3][c]; }

// The slow path: CR and LF may appear anywhere; padding only at the end.
std::size_t decodeWithLineBreaks(std::string_view text, std::size_t start, std::uint8_t* out,
                                 std::optional<Base64Error>& error) {
    std::size_t written = 0;
    std::uint32_t quad[4];
    int filled = 0;
    std::size_t i = start;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '\r' || c == '\n') {
            ++i;
            continue;
        }
        if (c == '=') break;
        std::uint32_t v = valueOf(c);
        if (v == invalid) {
            error = Base64Error{i};
            return written;
        }
        quad[filled++] = v;
        ++i;
        if (filled == 4) {
            std::uint32_t group = quad[0] << 18 | quad[1] << 12 | quad[2] << 6 | quad[3];
            out[written++] = static_cast<std::uint8_t>(group >> 16);
            out[written++] = static_cast<std::uint8_t>(group >> 8);
            out[written++] = static_cast<std::uint8_t>(group);
            filled = 0;
        }
    }
    if (i >= text.size()) {  // no padding seen
        if (filled != 0) error = Base64Error{text.size()};
        return written;
    }
    // Padding: "xx==" or "xxx=", then only line breaks.
    if (filled < 2) {
        error = Base64Error{i};
        return written;
    }
    int needed = 4 - filled;
    for (int k = 0; k < needed; ++k) {
        while (i < text.size() && (text[i] == '\r' || text[i] == '\n')) ++i;
        if (i >= text.size() || text[i] != '=') {
            error = Base64Error{i < text.size() ? i : text.size()};
            return written;
        }
        ++i;
    }
    while (i < text.size() && (text[i] == '\r' || text[i] == '\n')) ++i;
    if (i < text.size()) {
        error = Base64Error{i};
        return written;
    }
    std::uint32_t group = quad[0] << 18 | quad[1] << 12 | (filled == 3 ? quad[2] << 6 : 0);
    out[written++] = static_cast<std::uint8_t>(group >> 16);
    if (filled == 3) out[written++] = static_cast<std::uint8_t>(group >> 8);
    return written;
}

#ifdef QUORVA_BASE64_AVX2
// 32 characters to 24 bytes per step with AVX2 (the nibble-lookup method of
// Muła and Lemire). Stops at the first block holding anything but the 64
// alphabet characters (line breaks, padding, errors) and leaves that block
// and the rest to the scalar code. Writes 8 bytes past each block's output,
// so it keeps 12 characters of input in reserve.
__attribute__((target("avx2"))) std::size_t decodeBlocksAvx2(const unsigned char* in, std::size_t n,
                                                              std::uint8_t* out, std::size_t& consumed) {
    const __m256i lutLo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                           0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                           0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m256i lutHi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                           0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                           0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    const __m256i lutRoll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                                             -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i mask2F = _mm256_set1_epi8(0x2F);
    const __m256i packPairs = _mm256_set1_epi32(0x01400140);
    const __m256i packQuads = _mm256_set1_epi32(0x00011000);
    const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4,
                                           10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1);
    std::size_t i = 0, written = 0;
    while (i + 44 <= n) {
        __m256i str = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        const __m256i hiNibbles = _mm256_and_si256(_mm256_srli_epi32(str, 4), mask2F);
        const __m256i loNibbles = _mm256_and_si256(str, mask2F);
        const __m256i hi = _mm256_shuffle_epi8(lutHi, hiNibbles);
        const __m256i lo = _mm256_shuffle_epi8(lutLo, loNibbles);
        if (!_mm256_testz_si256(lo, hi)) break;
        const __m256i eq2F = _mm256_cmpeq_epi8(str, mask2F);
        const __m256i roll = _mm256_shuffle_epi8(lutRoll, _mm256_add_epi8(eq2F, hiNibbles));
        str = _mm256_add_epi8(str, roll);
        __m256i merged = _mm256_maddubs_epi16(str, packPairs);
        __m256i packed = _mm256_madd_epi16(merged, packQuads);
        packed = _mm256_shuffle_epi8(packed, order);
        packed = _mm256_permutevar8x32_epi32(packed, lanes);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + written), packed);
        i += 32;
        written += 24;
    }
    consumed = i;
    return written;
}

// 24 bytes to 32 characters per step with AVX2 (the multiply-shift method of
// Muła): each 128-bit lane takes 12 bytes, spreads every group of three over
// four bytes, moves the four 6-bit values into place with two multiplies and
// turns them into characters with one table lookup. Reads 4 bytes past each
// step's input, so it keeps them in reserve.
__attribute__((target("avx2"))) std::size_t encodeBlocksAvx2(const std::uint8_t* in, std::size_t size, char* out) {
    const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0, 2, 1, 4, 3, 5, 4,
                                            7, 6, 8, 7, 10, 9, 11, 10);
    const __m256i maskAC = _mm256_set1_epi32(0x0FC0FC00);
    const __m256i shiftAC = _mm256_set1_epi32(0x04000040);
    const __m256i maskBD = _mm256_set1_epi32(0x003F03F0);
    const __m256i shiftBD = _mm256_set1_epi32(0x01000010);
    // What to add to a 6-bit value to reach its character, by range:
    // 0-25 'A', 26-51 'a', 52-61 '0', 62 '+', 63 '/'.
    const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0, 65, 71,
                                             -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
    const __m256i above51 = _mm256_set1_epi8(51);
    const __m256i above25 = _mm256_set1_epi8(25);
    std::size_t i = 0;
    for (; i + 28 <= size; i += 24, out += 32) {
        __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 12));
        __m256i groups = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1), spread);
        __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(groups, maskAC), shiftAC);
        __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(groups, maskBD), shiftBD);
        __m256i values = _mm256_or_si256(ac, bd);
        __m256i range = _mm256_sub_epi8(_mm256_subs_epu8(values, above51), _mm256_cmpgt_epi8(values, above25));
        __m256i chars = _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, range));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
    }
    return i;
}

bool hasAvx2() {
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}
#endif

}  // namespace

std::string Base64Error::message() const {
    return "illegal base64 data at input byte " + std::to_string(offset);
}

void base64Encode(const std::uint8_t* in, std::size_t size, char* out) {
    std::size_t i = 0;
#ifdef QUORVA_BASE64_AVX2
    if (hasAvx2()) {
        i = encodeBlocksAvx2(in, size, out);
        out += i / 3 * 4;
    }
#endif
    for (; i + 3 <= size; i += 3) {
        std::uint32_t group = std::uint32_t(in[i]) << 16 | std::uint32_t(in[i + 1]) << 8 | in[i + 2];
        std::memcpy(out, &pairs.chars[2 * (group >> 12)], 2);
        std::memcpy(out + 2, &pairs.chars[2 * (group & 0xFFF)], 2);
        out += 4;
    }
    std::size_t rest = size - i;
    if (rest == 0) return;
    std::uint32_t group = std::uint32_t(in[i]) << 16 | (rest == 2 ? std::uint32_t(in[i + 1]) << 8 : 0);
    out[0] = alphabet[group >> 18];
    out[1] = alphabet[(group >> 12) & 63];
    out[2] = rest == 2 ? alphabet[(group >> 6) & 63] : '=';
    out[3] = '=';
}

std::string base64Encode(std::string_view bytes) {
    std::string out(base64EncodedSize(bytes.size()), '\0');
    base64Encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), out.data());
    return out;
}

std::size_t base64Decode(std::string_view text, std::uint8_t* out, std::optional<Base64Error>& error) {
    error.reset();
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t n = text.size();
    std::size_t written = 0;
    std::size_t i = 0;
#ifdef QUORVA_BASE64_AVX2
    if (hasAvx2()) written = decodeBlocksAvx2(in, n, out, i);
#endif
    // Fast path: whole blocks of four valid characters, the last block left
    // to the careful path because it may hold padding.
    std::size_t fastEnd = n >= 4 ? n - 4 : 0;
    while (i < fastEnd) {
        std::uint32_t group = tables.shifted[0][in[i]] | tables.shifted[1][in[i + 1]] |
                              tables.shifted[2][in[i + 2]] | tables.shifted[3][in[i + 3]];
        if (group & 0xFF000000u) break;  // an invalid character or a line break
        out[written] = static_cast<std::uint8_t>(group >> 16);
        out[written + 1] = static_cast<std::uint8_t>(group >> 8);
        out[written + 2] = static_cast<std::uint8_t>(group);
        written += 3;
        i += 4;
    }
    return written + decodeWithLineBreaks(text, i, out + written, error);
}

std::optional<std::string> base64Decode(std::string_view text) {
    std::string out(base64MaxDecodedSize(text.size()), '\0');
    std::optional<Base64Error> error;
    std::size_t n = base64Decode(text, reinterpret_cast<std::uint8_t*>(out.data()), error);
    if (error) return std::nullopt;
    out.resize(n);
    return out;
}

}  // namespace quorva
