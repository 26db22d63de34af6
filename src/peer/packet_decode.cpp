/*
 * Decodes one JSON body into a packet in a single forward pass. decodePacket takes the members of
 * the top-level object one by one, fieldFor maps the key to a Field, and readField stores the
 * value or returns a message that ends the decoding. Large file data stays in the caller's buffer
 * as a view unless it holds escapes, so that buffer has to live as long as the DecodedPacket. The
 * overload for a string_view makes its own padded buffer and returns a packet that owns all its
 * text.
 */
#include "peer/packet_codec.h"

#include <simdjson.h>

#include <cstring>

#include "core/json_names.h"
#include "core/text.h"
#include "peer/json_check.h"

namespace quorva {
namespace {

// The values double as indexes into fieldNames, so unknown, which has no name, must stay last.
enum class Field {
    Type, DeviceName, TextContent, FileExtension, FileData, AppName, RunInTerminal,
    OcrText, Status, RequestID, TargetDeviceName, RouteVia, SenderUUID, unknown
};

// In the order of Field.
constexpr std::string_view fieldNames[] = {
    "type", "deviceName", "textContent", "fileExtension", "fileData", "appName", "runInTerminal",
    "ocrText", "status", "requestID", "targetDeviceName", "routeVia", "senderUUID",
};

// Keys without a match become unknown, which makes readField check the value and drop it.
Field fieldFor(std::string_view key) {
    auto index = memberIndex(key, fieldNames);
    return index ? static_cast<Field>(*index) : Field::unknown;
}

using simdjson::ondemand::json_type;
using Value = simdjson::ondemand::value;

// The content of a string token without copying, when it needs no escapes;
// nullopt when it holds a backslash (the caller unescapes). The reader has
// already refused raw control characters inside strings.
std::variant<std::optional<std::string_view>, std::string> rawStringContent(std::string_view token) {
    // Blanks between the closing quote and the next comma or brace can belong to the raw token.
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' ||
                              token.back() == '\r'))
        token.remove_suffix(1);
    if (token.size() < 2 || token.front() != '"' || token.back() != '"') return std::string("invalid string");
    token = token.substr(1, token.size() - 2);
    // An empty optional is no error here. It sends readField down the unescaping path, while a
    // string in the variant is a message that ends the decoding.
    if (std::memchr(token.data(), '\\', token.size())) return std::optional<std::string_view>();
    return std::optional<std::string_view>(token);
}

// Copies the text, since the view lies in a buffer of the parser, which is local to decodePacket.
std::optional<std::string> readString(Value value, json_type type, std::string& out) {
    if (type != json_type::string) return std::string("wrong JSON type for a text field");
    std::string_view s;
    if (auto err = value.get_string().get(s)) return jsonErrorText(err);
    out.assign(s);
    return std::nullopt;
}

// Returns nullopt on success. A repeated member overwrites the earlier one, so "appName":"a"
// followed by "appName":null ends up absent.
std::optional<std::string> readField(Field field, Value value, DecodedPacket& out) {
    json_type type;
    if (auto err = value.type().get(type)) return jsonErrorText(err);
    NetworkPacket& p = out.packet;
    if (type == json_type::null) {
        // null leaves a text as it is and makes an optional absent.
        bool isNull = false;
        // The type is told from the first character, so the literal is read in full before any
        // field is cleared.
        if (auto err = value.is_null().get(isNull); err || !isNull) return std::string("invalid literal");
        switch (field) {
            case Field::TextContent: p.TextContent.reset(); break;
            case Field::FileExtension: p.FileExtension.reset(); break;
            case Field::FileData: out.hasFileData = false; out.rawFileData = {}; out.unescapedFileData.reset(); break;
            case Field::AppName: p.AppName.reset(); break;
            case Field::RunInTerminal: p.RunInTerminal.reset(); break;
            case Field::OcrText: p.OcrText.reset(); break;
            case Field::TargetDeviceName: p.TargetDeviceName.reset(); break;
            case Field::RouteVia: p.RouteVia.reset(); break;
            case Field::SenderUUID: p.SenderUUID.reset(); break;
            // Type, device name, status and request id have no absent state and keep what they
            // hold.
            default: break;
        }
        return std::nullopt;
    }
    // Fills the target after the read has succeeded, so a value of the wrong type does not leave
    // it present and empty.
    auto optional = [&](std::optional<std::string>& target) {
        std::string text;
        if (auto bad = readString(value, type, text)) return bad;
        target = std::move(text);
        return std::optional<std::string>();
    };
    switch (field) {
        case Field::Type: return readString(value, type, p.Type);
        case Field::DeviceName: return readString(value, type, p.DeviceName);
        case Field::Status: return readString(value, type, p.Status);
        case Field::RequestID: return readString(value, type, p.RequestID);
        case Field::TextContent: return optional(p.TextContent);
        case Field::FileExtension: return optional(p.FileExtension);
        case Field::AppName: return optional(p.AppName);
        case Field::OcrText: return optional(p.OcrText);
        case Field::TargetDeviceName: return optional(p.TargetDeviceName);
        case Field::RouteVia: return optional(p.RouteVia);
        case Field::SenderUUID: return optional(p.SenderUUID);
        case Field::RunInTerminal: {
            if (type != json_type::boolean) return std::string("wrong JSON type for runInTerminal");
            bool b;
            if (auto err = value.get_bool().get(b)) return jsonErrorText(err);
            p.RunInTerminal = b;
            return std::nullopt;
        }
        case Field::FileData: {
            if (type != json_type::string) return std::string("wrong JSON type for fileData");
            // The token is looked at without consuming the value, which readString may still have
            // to read below.
            auto raw = rawStringContent(value.raw_json_token());
            if (auto* bad = std::get_if<std::string>(&raw)) return *bad;
            out.hasFileData = true;
            if (auto view = std::get<std::optional<std::string_view>>(raw)) {
                out.rawFileData = *view;
                out.unescapedFileData.reset();
                return std::nullopt;
            }
            std::string text;
            if (auto bad = readString(value, type, text)) return bad;
            // One of the two holders is emptied whenever the other is filled, so a repeated
            // "fileData" leaves nothing of the earlier one.
            out.rawFileData = {};
            out.unescapedFileData = std::move(text);
            return std::nullopt;
        }
        // The value is not kept, but it is walked in full, because the on-demand reader would
        // otherwise pass over errors inside it.
        case Field::unknown: return validateJsonValue(value);
    }
    return std::nullopt;
}

}  // namespace

std::size_t decoderPadding() { return simdjson::SIMDJSON_PADDING; }

// Unknown members are allowed and none is required, so "{}" decodes to empty texts and absent
// optionals. An error in any member discards the whole packet.
Result<DecodedPacket> decodePacket(const char* body, std::size_t size) {
    // One parser per call: packets arrive on many connections at once, and
    // the parser's buffers are sized to the packet.
    simdjson::ondemand::parser parser(std::max<std::size_t>(size, 64));
    simdjson::ondemand::document doc;
    // The third argument tells the reader how many bytes it may touch, which is why the padding
    // must really be there.
    if (auto err = parser.iterate(body, size, size + simdjson::SIMDJSON_PADDING).get(doc))
        return Error{jsonErrorText(err)};
    simdjson::ondemand::object obj;
    if (auto err = doc.get_object().get(obj)) return Error{jsonErrorText(err)};
    DecodedPacket out;
    for (auto field : obj) {
        std::string_view key;
        if (auto err = field.unescaped_key().get(key)) return Error{jsonErrorText(err)};
        Value value;
        if (auto err = field.value().get(value)) return Error{jsonErrorText(err)};
        if (auto bad = readField(fieldFor(key), value, out)) return Error{*bad};
    }
    const char* trailing = nullptr;
    // Success means that there is still something to read after the closing brace, as in "{}{}".
    if (doc.current_location().get(trailing) == simdjson::SUCCESS)
        return Error{"invalid character after top-level value"};
    // These name a sender, a kind and a request; no honest client needs a
    // kilobyte for them, and they end up in logs, events and the history.
    if (out.packet.DeviceName.size() > maxPacketNameLength) return Error{"deviceName too long"};
    if (out.packet.Type.size() > maxPacketNameLength) return Error{"type too long"};
    if (out.packet.RequestID.size() > maxPacketNameLength) return Error{"requestID too long"};
    return out;
}

Result<NetworkPacket> decodePacket(std::string_view body) {
    std::string padded(body);
    // Grows the copy by the padding, while the call below still passes the length of the body
    // alone.
    padded.resize(body.size() + decoderPadding());
    auto result = decodePacket(padded.data(), body.size());
    if (!result.ok()) return result.error();
    auto& decoded = result.value();
    NetworkPacket packet = std::move(decoded.packet);
    // Has to happen before padded goes away, since fileData() can be a view into it.
    if (decoded.hasFileData) packet.FileData = std::string(decoded.fileData());
    return packet;
}

}  // namespace quorva
