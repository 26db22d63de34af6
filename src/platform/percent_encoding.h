// Percent-encoding for URLs and header parameters. Pure text work, kept at
// the bottom layer because the file manager call and the discovery
// requests need it.
#pragma once

#include <string>
#include <string_view>

namespace quorva::platform {

// Every byte except ASCII letters, digits and the characters of `keep`
// becomes "%XX" (upper-case hex).
inline std::string percentEncode(std::string_view text, std::string_view keep) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     (c != 0 && keep.find(static_cast<char>(c)) != std::string_view::npos);
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Percent-encodes a value for a URL query ("R&D" stays one value); a space
// becomes "+", as form encoding has it.
inline std::string queryEscape(std::string_view value) {
    std::string out = percentEncode(value, "-_.~ ");
    for (char& c : out)
        if (c == ' ') c = '+';
    return out;
}

}  // namespace quorva::platform
