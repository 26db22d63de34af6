// Small text helpers shared by the subsystems.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorva {

// Equal without regard to ASCII letter case (JSON keys, request ids).
inline bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// What follows the last "/" or "\\" (the whole text when there is none).
inline std::string lastPathElement(std::string_view path) {
    auto cut = path.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// Texts from other machines that go into log lines, events and history
// fields are cut to this many bytes.
inline constexpr std::size_t peerTextLimit = 300;

// `text` cut to at most `limit` bytes at a character boundary, marked with
// "…" when it was cut.
inline std::string clipText(std::string_view text, std::size_t limit = peerTextLimit) {
    if (text.size() <= limit) return std::string(text);
    std::size_t end = limit;
    // Step back over UTF-8 continuation bytes so no character is split.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    std::string out(text.substr(0, end));
    out += "…";
    return out;
}

// `text` with every control character (C0, DEL, C1) and every byte that
// belongs to no well-formed UTF-8 character replaced by `replacement`;
// printable text, UTF-8 included, stays as it is. Text from other machines
// could otherwise break a log line in two, drive the terminal that shows
// it, or hide in a file name. (A lone byte 0x80-0x9F is a C1 control to a
// terminal that reads 8-bit codes.)
std::string replaceControlCharacters(std::string_view text, std::string_view replacement);

// A name another machine gave itself, as it may be shown: control
// characters, direction marks and overrides and bytes that are no UTF-8 are
// dropped, and it is clipped. Otherwise "\u202Eecila" reads as "alice" and
// a line break or an escape sequence reaches a log or a terminal.
std::string cleanPeerName(std::string_view name);

// A byte count as the log shows sizes: "12.3 MB" (decimal megabytes).
std::string megabytesText(std::uint64_t bytes);

// Whether `text` is a device id: 8-4-4-4-12 hex digits.
inline bool isDeviceUUID(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (dash ? c != '-' : !hex) return false;
    }
    return true;
}

// "host:port" into its parts; an IPv6 host comes in square brackets.
inline bool splitEndpoint(const std::string& endpoint, std::string& host, int& port) {
    auto colon = endpoint.rfind(':');
    if (colon == std::string::npos || colon + 1 == endpoint.size()) return false;
    host = endpoint.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    port = 0;
    for (std::size_t i = colon + 1; i < endpoint.size(); ++i) {
        char c = endpoint[i];
        if (c < '0' || c > '9' || port > 65535) return false;
        port = port * 10 + (c - '0');
    }
    return port <= 65535;
}

}  // namespace quorva
