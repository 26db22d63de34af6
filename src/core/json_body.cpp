/*
 * Parses a request body with simdjson and copies single members into the caller's variables.
 * parse() must succeed first; the readers then walk the object it kept, from start to end on each
 * call. Plain readers share readMember, while the optional ones loop themselves because a null
 * must also clear `present`.
 */
#include "core/json_body.h"

#include <simdjson.h>

#include "core/json_names.h"

namespace quorva {

// `object` points into the document that `parser` owns, so both sit in one heap block that stays
// put when a JsonBody is moved.
struct JsonBody::State {
    simdjson::dom::parser parser;
    simdjson::dom::object object;
};

JsonBody::JsonBody(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is complete, since unique_ptr needs the full type to delete it.
JsonBody::JsonBody(JsonBody&&) noexcept = default;
JsonBody& JsonBody::operator=(JsonBody&&) noexcept = default;
JsonBody::~JsonBody() = default;

Result<JsonBody> JsonBody::parse(std::string_view text) {
    auto state = std::make_unique<State>();
    simdjson::dom::element root;
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Error{"unexpected end of JSON input"};
    // `true` lets simdjson copy the text into a padded buffer: it reads past the end, and a
    // string_view promises no spare bytes there.
    if (auto err = state->parser.parse(text.data(), text.size(), true).get(root))
        return Error{simdjson::error_message(err)};
    if (root.get_object().get(state->object) != simdjson::SUCCESS)
        return Error{std::string("json: cannot unmarshal ") + (root.is_array() ? "array" : "value") +
                     " into an object"};
    return JsonBody(std::move(state));
}

namespace {

std::string kindName(const simdjson::dom::element& e) {
    switch (e.type()) {
        case simdjson::dom::element_type::ARRAY: return "array";
        case simdjson::dom::element_type::OBJECT: return "object";
        case simdjson::dom::element_type::STRING: return "string";
        case simdjson::dom::element_type::BOOL: return "bool";
        case simdjson::dom::element_type::NULL_VALUE: return "null";
        default: return "number";
    }
}

Error wrongKind(const simdjson::dom::element& value, std::string_view name, const char* fieldType) {
    return Error{"json: cannot unmarshal " + kindName(value) + " into field " + std::string(name) + " of type " +
                 fieldType};
}

// Goes on after a match, so {"a":1,"A":2} gives 2, but a wrong kind fails at once even if a good
// value follows. An absent name succeeds and leaves the target alone.
template <typename Read>
Status readMember(const simdjson::dom::object& object, std::string_view name,
                                      const char* fieldType, Read read) {
    for (auto member : object) {
        std::string_view key = member.key;
        simdjson::dom::element value = member.value;
        if (!memberNames(key, name) || value.is_null()) continue;
        if (!read(value)) return wrongKind(value, name, fieldType);
    }
    return {};
}

}  // namespace

Status JsonBody::readString(std::string_view name, std::string& out) const {
    return readMember(state_->object, name, "string", [&](simdjson::dom::element v) {
        std::string_view s;
        if (v.get_string().get(s)) return false;
        out.assign(s);
        return true;
    });
}

// `present` stays untouched when the name is absent, so the caller must set it beforehand. After
// {"n":"x","N":null} it is false, though `out` still holds "x".
Status JsonBody::readOptionalString(std::string_view name, std::string& out, bool& present) const {
    for (auto member : state_->object) {
        if (!memberNames(member.key, name)) continue;
        if (member.value.is_null()) {
            present = false;
            continue;
        }
        std::string_view s;
        if (member.value.get_string().get(s)) return wrongKind(member.value, name, "string");
        out.assign(s);
        present = true;
    }
    return {};
}

Status JsonBody::readBool(std::string_view name, bool& out) const {
    return readMember(state_->object, name, "bool", [&](simdjson::dom::element v) {
        return v.get_bool().get(out) == simdjson::SUCCESS;
    });
}

Status JsonBody::readOptionalBool(std::string_view name, bool& out, bool& present) const {
    for (auto member : state_->object) {
        if (!memberNames(member.key, name)) continue;
        if (member.value.is_null()) {
            present = false;
            continue;
        }
        if (member.value.get_bool().get(out)) return wrongKind(member.value, name, "bool");
        present = true;
    }
    return {};
}

Status JsonBody::readInt(std::string_view name, std::int64_t& out) const {
    return readMember(state_->object, name, "int64", [&](simdjson::dom::element v) {
        // 5.0 is held as a double and 9223372036854775808 exceeds int64, so both are refused as
        // "number".
        return v.is_int64() && v.get_int64().get(out) == simdjson::SUCCESS;
    });
}

}  // namespace quorva
