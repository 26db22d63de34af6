// A small JSON writer. Strings are escaped HTML-safe ("<", ">", "&" as
// \u003c, \u003e, \u0026) because answers and events end up inside web pages;
// members come out in the order they are written, so records keep their
// declaration order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorva {

// Appends the JSON string literal for `text` (quotes included) to `out`.
// Invalid UTF-8 becomes U+FFFD, as the wire format expects valid text.
void appendJsonString(std::string& out, std::string_view text);

class JsonWriter {
public:
    JsonWriter& beginObject();
    JsonWriter& endObject();
    JsonWriter& beginArray();
    JsonWriter& endArray();
    JsonWriter& key(std::string_view name);
    JsonWriter& string(std::string_view value);
    JsonWriter& number(std::int64_t value);
    JsonWriter& boolean(bool value);
    JsonWriter& null();
    // A pre-encoded JSON value, inserted unchanged.
    JsonWriter& raw(std::string_view json);

    // Shorthands for a member.
    JsonWriter& member(std::string_view name, std::string_view value) { return key(name).string(value); }
    JsonWriter& member(std::string_view name, const char* value) { return key(name).string(value); }
    JsonWriter& member(std::string_view name, std::int64_t value) { return key(name).number(value); }
    JsonWriter& member(std::string_view name, int value) { return key(name).number(value); }
    JsonWriter& member(std::string_view name, bool value) { return key(name).boolean(value); }

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }
    void reserve(std::size_t n) { out_.reserve(n); }

private:
    void separate();

    std::string out_;
    // One flag per open container: has it got an element yet?
    std::vector<bool> hasElement_;
    bool afterKey_ = false;
};

// A JSON array of strings, e.g. the kept log lines.
std::string jsonStringArray(const std::vector<std::string>& items);

}  // namespace quorva
