/*
 * Builds JSON text by appending to one string. Values and keys first go through separate(), which
 * decides from a stack of flags, one per open container, whether a comma is due; strings then pass
 * through appendJsonString(), which copies plain runs whole and escapes or replaces the rest.
 * Calls have to nest properly, a begin with its end and a key before its value, since the writer
 * does not check this and would emit broken text.
 */
#include "core/json_writer.h"

#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorva {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
    out += "\\u";
    out += hexDigits[(code >> 12) & 0xF];
    out += hexDigits[(code >> 8) & 0xF];
    out += hexDigits[(code >> 4) & 0xF];
    out += hexDigits[code & 0xF];
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 if invalid.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    auto cont = [&](std::size_t k) { return k < s.size() && (byte(k) & 0xC0) == 0x80; };
    // Lead bytes 0xC0 and 0xC1 are left out because they could only encode characters below 0x80
    // in two bytes, an overlong form.
    if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(i + 1) || !cont(i + 2)) return 0;
        unsigned c1 = byte(i + 1);
        if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
        if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
        unsigned c1 = byte(i + 1);
        // Below 0x90 the second byte would give a character under U+10000, which fits in three
        // bytes; after 0xF4, 0x90 and up would pass U+10FFFF.
        if (c == 0xF0 && c1 < 0x90) return 0;
        if (c == 0xF4 && c1 >= 0x90) return 0;
        return 4;
    }
    return 0;
}

// The rule has to stay the same as the vector tests in plainRunEnd(): a byte flagged in only one
// of them would be treated differently depending on where it falls in the text.
bool needsEscape(unsigned char c) {
    return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
}

// Index of the first byte from `i` on that needs a closer look. Screen frames
// are a megabyte of Base64 each, so plain runs are scanned 16 bytes a step.
std::size_t plainRunEnd(std::string_view s, std::size_t i) {
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    const __m128i lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
    // Whole blocks only, so the load never reads past the end; the byte loop below takes the last
    // 15 bytes or fewer.
    while (i + 16 <= s.size()) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
        // A signed compare catches control characters and every byte >= 0x80.
        __m128i hit = _mm_cmplt_epi8(v, space);
        hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, quote));
        hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, backslash));
        hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, lt));
        hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, gt));
        hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, amp));
        int mask = _mm_movemask_epi8(hit);
        // Bit k of the mask belongs to byte k, so the lowest set bit is the first hit: mask 0x0028
        // gives i + 3.
        if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
        i += 16;
    }
#endif
    while (i < s.size() && !needsEscape(static_cast<unsigned char>(s[i]))) ++i;
    return i;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        // Copy runs of plain characters in one go: file names and frames are long.
        std::size_t run = plainRunEnd(s, i);
        out.append(s.data() + i, run - i);
        i = run;
        if (i >= s.size()) break;
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            std::size_t len = utf8SequenceLength(s, i);
            if (len == 0) {
                out += "\\ufffd";
                ++i;
                continue;
            }
            // U+2028 and U+2029 end lines in JavaScript; escape them.
            if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
                appendUnicodeEscape(out, 0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1));
            } else {
                out.append(s.data() + i, len);
            }
            i += len;
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: appendUnicodeEscape(out, c); break;
        }
        ++i;
    }
    out += '"';
}

void JsonWriter::separate() {
    if (afterKey_) {
        // The key already dealt with the comma, so its value must not: in {"a":1,"b":2} the comma
        // comes from key b.
        afterKey_ = false;
        return;
    }
    if (!hasElement_.empty()) {
        if (hasElement_.back()) out_ += ',';
        hasElement_.back() = true;
    }
}

JsonWriter& JsonWriter::beginObject() {
    separate();
    out_ += '{';
    hasElement_.push_back(false);
    return *this;
}

JsonWriter& JsonWriter::endObject() {
    out_ += '}';
    // Drops this container's flag, so a parent's is on top again, already true from when this one
    // began. A matching begin must exist, as popping an empty vector is undefined.
    hasElement_.pop_back();
    return *this;
}

JsonWriter& JsonWriter::beginArray() {
    separate();
    out_ += '[';
    hasElement_.push_back(false);
    return *this;
}

JsonWriter& JsonWriter::endArray() {
    out_ += ']';
    hasElement_.pop_back();
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
    separate();
    appendJsonString(out_, name);
    out_ += ':';
    afterKey_ = true;
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view value) {
    separate();
    appendJsonString(out_, value);
    return *this;
}

JsonWriter& JsonWriter::number(std::int64_t value) {
    separate();
    out_ += std::to_string(value);
    return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
    separate();
    out_ += value ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::null() {
    separate();
    out_ += "null";
    return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
    separate();
    out_ += json;
    return *this;
}

std::string jsonStringArray(const std::vector<std::string>& items) {
    JsonWriter w;
    w.beginArray();
    for (const auto& item : items) w.string(item);
    w.endArray();
    return w.take();
}

}  // namespace quorva
