// Base64 with the standard alphabet and "=" padding. The decoder skips CR
// and LF and refuses everything else that is not Base64 (missing padding,
// the URL-safe alphabet, stray characters). Every file crosses this code
// twice, so both directions work on whole blocks through lookup tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorva {

constexpr std::size_t base64EncodedSize(std::size_t bytes) { return (bytes + 2) / 3 * 4; }
// Upper bound of the decoded size of `chars` Base64 characters.
constexpr std::size_t base64MaxDecodedSize(std::size_t chars) { return chars / 4 * 3 + 3; }

// Writes base64EncodedSize(size) characters to `out`.
void base64Encode(const std::uint8_t* in, std::size_t size, char* out);
std::string base64Encode(std::string_view bytes);

struct Base64Error {
    std::size_t offset;  // position of the offending input byte
    std::string message() const;
};

// Decodes into `out` (room for base64MaxDecodedSize(text.size()) bytes);
// returns the number of bytes written or the error. `out` may lie inside
// the text itself (decoding in place) when it starts at least 32 bytes
// before the text: the output never catches up with unread input.
std::size_t base64Decode(std::string_view text, std::uint8_t* out, std::optional<Base64Error>& error);
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace quorva
