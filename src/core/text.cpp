/*
 * Sorts text from outside into characters to keep and bytes to drop or replace. Both cleaners run
 * the same loop: utf8Length measures what stands at the front, the control tests judge it, and the
 * view moves past it. Those tests index into the character without size checks of their own, so
 * they may only see one that utf8Length has accepted.
 */
#include "core/text.h"

#include <cstdio>

namespace quorva {
namespace {

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 character at the start of `text`
// (not overlong, no surrogate, at most U+10FFFF), or 0 when there is none.
std::size_t utf8Length(std::string_view text) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // `text` must not be empty; both callers loop only while something is left.
    unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    struct Form {
        unsigned char leadFrom, leadTo;  // lead bytes of this form
        std::size_t length;
        unsigned char secondFrom, secondTo;  // the second byte's range
    };
    static constexpr Form forms[] = {
        {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x80, 0xBF},
        {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF},
        {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
    };
    for (const Form& form : forms) {
        if (lead < form.leadFrom || lead > form.leadTo) continue;
        // The size is tested first so that byte(1) is not read past the end. The second byte's
        // range refuses surrogates, for example: ED A0 80 (U+D800) fails because A0 lies above 9F.
        if (text.size() < form.length || byte(1) < form.secondFrom || byte(1) > form.secondTo) return 0;
        for (std::size_t i = 2; i < form.length; ++i)
            if (!isContinuation(byte(i))) return 0;
        return form.length;
    }
    return 0;
}

// Marks that reorder what follows (U+202A-U+202E, U+2066-U+2069) or set a
// direction (U+200E, U+200F, U+061C): "\u202Eecila" shows as "alice".
bool isBidiControl(std::string_view c) {
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(c[i]); };
    if (c.size() == 2) return at(0) == 0xD8 && at(1) == 0x9C;
    if (c.size() != 3 || at(0) != 0xE2) return false;
    if (at(1) == 0x80) return at(2) == 0x8E || at(2) == 0x8F || (at(2) >= 0xAA && at(2) <= 0xAE);
    return at(1) == 0x81 && at(2) >= 0xA6 && at(2) <= 0xA9;
}

bool isControl(std::string_view character) {
    auto first = static_cast<unsigned char>(character[0]);
    if (character.size() == 1) return first < 0x20 || first == 0x7F;
    // U+0080 to U+009F
    return first == 0xC2 && static_cast<unsigned char>(character[1]) <= 0x9F;
}

}  // namespace

std::string cleanPeerName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    while (!name.empty()) {
        std::size_t length = utf8Length(name);
        // A byte that starts no well-formed character is taken alone, so the loop still moves on
        // and resumes right behind it: C3 41 loses C3 and keeps "A".
        std::string_view character = name.substr(0, length == 0 ? 1 : length);
        if (length != 0 && !isControl(character) && !isBidiControl(character)) out += character;
        name.remove_prefix(character.size());
    }
    // Clipped after the cleaning, so dropped bytes do not count towards the limit.
    return clipText(out);
}

std::string replaceControlCharacters(std::string_view text, std::string_view replacement) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        std::size_t length = utf8Length(text);
        std::string_view character = text.substr(0, length == 0 ? 1 : length);
        // One replacement stands for each bad byte, not for each run of them: two stray bytes give
        // two replacements.
        if (length == 0 || isControl(character)) out += replacement;
        else out += character;
        text.remove_prefix(character.size());
    }
    return out;
}

std::string megabytesText(std::uint64_t bytes) {
    char text[32];
    // Divides by 1e6, not 1048576: 12,345,678 bytes give "12.3 MB".
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

}  // namespace quorva
