/*
 * Turns a source address into the text it is counted under. Text without a colon passes through
 * limitKey() as it is; other text is parsed by parseSix() into 16 bytes, which are then recognised
 * as mapped IPv4 or link-local, or have their low bits cleared, and are written back by fourText()
 * or sixText(). Because the result is written from the bytes, different spellings of one IPv6
 * address share one key. networkKey() builds on limitKey() and masks IPv4 as well.
 */
#include "core/limit_key.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace quorva {
namespace {

using Bytes16 = std::array<std::uint8_t, 16>;

std::optional<std::array<std::uint8_t, 4>> parseFour(std::string_view text) {
    std::array<std::uint8_t, 4> out{};
    std::size_t part = 0;
    unsigned value = 0;
    int digits = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        // The index runs one past the end so that the last part is closed by the same code as the
        // others; "1.2.3." fails there on an empty part.
        if (i == text.size() || text[i] == '.') {
            if (digits == 0 || part >= 4) return std::nullopt;
            out[part++] = static_cast<std::uint8_t>(value);
            value = 0;
            digits = 0;
            continue;
        }
        char c = text[i];
        // Three digits at most; leading zeros are allowed and read as decimal, so 010 is 10.
        if (c < '0' || c > '9' || ++digits > 3) return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255) return std::nullopt;
    }
    if (part != 4) return std::nullopt;
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Groups of one side of "::" (an IPv4 tail counts as two); none when malformed.
std::optional<std::vector<std::uint16_t>> parseGroups(std::string_view text, bool tailMayBeFour) {
    std::vector<std::uint16_t> groups;
    // An empty side is fine next to "::", as in "::1"; without a gap parseSix() still refuses it,
    // since it wants eight groups.
    if (text.empty()) return groups;
    std::size_t start = 0;
    for (;;) {
        auto end = text.find(':', start);
        std::string_view group = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (end == std::string_view::npos && tailMayBeFour && group.find('.') != std::string_view::npos) {
            auto four = parseFour(group);
            if (!four) return std::nullopt;
            groups.push_back(static_cast<std::uint16_t>((*four)[0] << 8 | (*four)[1]));
            groups.push_back(static_cast<std::uint16_t>((*four)[2] << 8 | (*four)[3]));
            return groups;
        }
        // An empty group means a stray colon, as in "1:" or a second "::".
        if (group.empty() || group.size() > 4) return std::nullopt;
        unsigned value = 0;
        for (char c : group) {
            int v = hexValue(c);
            if (v < 0) return std::nullopt;
            value = value * 16 + static_cast<unsigned>(v);
        }
        groups.push_back(static_cast<std::uint16_t>(value));
        if (end == std::string_view::npos) return groups;
        start = end + 1;
    }
}

std::optional<Bytes16> parseSix(std::string_view text) {
    auto gap = text.find("::");
    std::optional<std::vector<std::uint16_t>> head, tail;
    if (gap == std::string_view::npos) {
        head = parseGroups(text, true);
        tail = std::vector<std::uint16_t>{};
        if (!head || head->size() != 8) return std::nullopt;
    } else {
        head = parseGroups(text.substr(0, gap), false);
        tail = parseGroups(text.substr(gap + 2), true);
        // Seven at most, so the gap stands for at least one zero group.
        if (!head || !tail || head->size() + tail->size() > 7) return std::nullopt;
    }
    std::array<std::uint16_t, 8> groups{};
    for (std::size_t i = 0; i < head->size(); ++i) groups[i] = (*head)[i];
    // The tail is aligned to the end: 2001:db8::1 has one tail group, which goes to index 7, and
    // the groups between stay zero.
    for (std::size_t i = 0; i < tail->size(); ++i) groups[8 - tail->size() + i] = (*tail)[i];
    Bytes16 out{};
    for (std::size_t i = 0; i < 8; ++i) {
        out[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
        out[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xff);
    }
    return out;
}

bool isMappedFour(const Bytes16& b) {
    for (std::size_t i = 0; i < 10; ++i)
        if (b[i] != 0) return false;
    return b[10] == 0xff && b[11] == 0xff;
}

bool isLinkLocal(const Bytes16& b) { return b[0] == 0xfe && (b[1] & 0xc0) == 0x80; }

std::string fourText(const std::uint8_t* b) {
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

// The usual short form: lower-case hex, the longest run of two or more
// zero groups written as "::".
std::string sixText(const Bytes16& b) {
    std::array<unsigned, 8> g{};
    for (std::size_t i = 0; i < 8; ++i) g[i] = static_cast<unsigned>(b[2 * i] << 8 | b[2 * i + 1]);
    // Starting at length 1 leaves a lone zero group written out, and index 8 matches no group when
    // there is no run; of equal runs the first wins.
    std::size_t bestAt = 8, bestLen = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t j = i;
        while (j < 8 && g[j] == 0) ++j;
        if (j - i > bestLen) bestAt = i, bestLen = j - i;
        i = j == i ? i + 1 : j;
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == bestAt) {
            out += "::";
            i += bestLen - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out += ':';
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            unsigned v = (g[i] >> shift) & 0xf;
            // Leading zeros are dropped, but the last digit is written regardless, so a zero group
            // gives "0".
            if (v || started || shift == 0) out += hex[v], started = true;
        }
    }
    return out;
}

}  // namespace

std::string limitKey(std::string_view address, int prefixBits) {
    if (address.find(':') == std::string_view::npos) return std::string(address);
    std::string_view bare = address.substr(0, address.find('%'));
    auto six = parseSix(bare);
    if (!six) return std::string(address);
    if (isMappedFour(*six)) return fourText(six->data() + 12);
    if (isLinkLocal(*six)) return sixText(*six);
    if (prefixBits < 0 || prefixBits > 128) prefixBits = defaultPrefixBits;
    // Clears the bits from the prefix on, highest bit of a byte first: with 60, byte 7 loses its
    // low four bits and bytes 8 to 15 become zero.
    for (int bit = prefixBits; bit < 128; ++bit)
        (*six)[static_cast<std::size_t>(bit / 8)] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
    return sixText(*six) + "/" + std::to_string(prefixBits);
}

std::string unmappedAddress(std::string_view address) {
    if (address.find(':') == std::string_view::npos) return std::string(address);
    // A "%interface" is not cut off here, so such a text fails to parse and comes back unchanged.
    auto six = parseSix(address);
    return six && isMappedFour(*six) ? fourText(six->data() + 12) : std::string(address);
}

std::string networkKey(std::string_view address, int fourBits, int sixBits) {
    std::array<std::uint8_t, 4> four{};
    if (auto plain = parseFour(address)) {
        four = *plain;
    } else {
        const std::string key = limitKey(address);
        auto mapped = parseFour(key);
        // A masked IPv6 key carries a slash; the original address is then keyed again, as sixBits
        // may be more than the default 64. Without a slash the key is link-local or no address and
        // stays.
        if (!mapped) return key.find('/') == std::string::npos ? key : limitKey(address, sixBits);
        four = *mapped;
    }
    if (fourBits < 0 || fourBits > 32) fourBits = defaultNetworkBitsFour;
    for (int bit = fourBits; bit < 32; ++bit)
        four[static_cast<std::size_t>(bit / 8)] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
    return fourText(four.data()) + "/" + std::to_string(fourBits);
}

}  // namespace quorva
