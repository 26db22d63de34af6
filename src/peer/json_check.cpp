/*
 * Checks that a JSON value is well formed all the way down. simdjson's on-demand parser examines a
 * value only when it is asked for, so validateJsonValue visits every member and element and reads
 * each scalar. It returns the first error as text, or nothing when the value holds up; numbers go
 * through isJsonNumber instead of being converted.
 */
#include "peer/json_check.h"

namespace quorva {

using simdjson::ondemand::json_type;

std::string jsonErrorText(simdjson::error_code code) { return simdjson::error_message(code); }

// Follows the JSON grammar without computing a value, so size and precision do not matter.
// "-0.5e+3" passes; "", "-", "1." and "1e" fail because digits() finds none where one is required.
bool isJsonNumber(std::string_view t) {
    // A raw token from simdjson can carry the white space that follows it.
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r'))
        t.remove_suffix(1);
    std::size_t i = 0;
    auto digits = [&] {
        std::size_t start = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
        return i > start;
    };
    if (i < t.size() && t[i] == '-') ++i;
    // A leading zero stands alone: for "01" the scan stops at the 1, and the final length check
    // fails.
    if (i < t.size() && t[i] == '0') ++i;
    else if (!digits()) return false;
    if (i < t.size() && t[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == t.size();
}

std::optional<std::string> validateJsonValue(simdjson::ondemand::value value, int depth) {
    // Bounds the recursion and with it the stack: depth 512 is still accepted, 513 is not.
    if (depth > 512) return std::string("exceeded max depth");
    json_type type;
    if (auto err = value.type().get(type)) return jsonErrorText(err);
    switch (type) {
        case json_type::object: {
            simdjson::ondemand::object obj;
            if (auto err = value.get_object().get(obj)) return jsonErrorText(err);
            for (auto field : obj) {
                std::string_view key;
                // An error met while stepping to the next field surfaces here too. The key must be
                // read before the value, as the parser moves forward through the text.
                if (auto err = field.unescaped_key().get(key)) return jsonErrorText(err);
                simdjson::ondemand::value inner;
                if (auto err = field.value().get(inner)) return jsonErrorText(err);
                if (auto bad = validateJsonValue(inner, depth + 1)) return bad;
            }
            return std::nullopt;
        }
        case json_type::array: {
            simdjson::ondemand::array arr;
            if (auto err = value.get_array().get(arr)) return jsonErrorText(err);
            for (auto element : arr) {
                simdjson::ondemand::value inner;
                if (auto err = element.get(inner)) return jsonErrorText(err);
                if (auto bad = validateJsonValue(inner, depth + 1)) return bad;
            }
            return std::nullopt;
        }
        case json_type::number: {
            std::string_view token = value.raw_json_token();
            if (!isJsonNumber(token)) return std::string("invalid number");
            return std::nullopt;
        }
        case json_type::string: {
            std::string_view s;
            // Reading the string unescapes it, which brings bad escapes to light.
            if (auto err = value.get_string().get(s)) return jsonErrorText(err);
            return std::nullopt;
        }
        case json_type::boolean: {
            bool b;
            // The type is told from the first character, so the literal itself is checked by
            // reading it.
            if (auto err = value.get_bool().get(b)) return jsonErrorText(err);
            return std::nullopt;
        }
        case json_type::null: {
            bool isNull = false;
            if (auto err = value.is_null().get(isNull)) return jsonErrorText(err);
            // Text that merely begins like null can come back as false without an error.
            if (!isNull) return std::string("invalid literal");
            return std::nullopt;
        }
    }
    return std::string("unknown value");
}

}  // namespace quorva
