/*
 * Turns a NetworkPacket into JSON and back, and puts the JSON behind a four-byte length. The
 * encoders write the members in a fixed order, split into a head and a tail so that the Base64 of
 * a file can go between them. FrameBuilder makes the same frame in pieces: begin lays down the
 * head, append adds file bytes, finish closes the body and corrects the length. The decoder walks
 * the top-level object once, stores the members it knows, checks the others to the bottom, and
 * stops at the first failure with its message.
 */
#include "peer/packet_codec.h"

#include <simdjson.h>

#include <cstring>

#include "core/json_writer.h"
#include "core/json_names.h"
#include "core/text.h"
#include "peer/base64.h"
#include "peer/big_endian.h"

namespace quorva {
namespace {

// Every member but the first ("type") follows a comma.
void appendMember(std::string& out, std::string_view key, std::string_view value) {
    // The test compares the whole text, so nothing but a lone opening brace suppresses the comma.
    // A tail starts as an empty string and so begins with a comma, which lets it be joined
    // straight to a head.
    if (out != "{") out += ',';
    out += '"';
    out += key;
    out += "\":";
    appendJsonString(out, value);
}

// An absent field leaves no trace in the JSON, while a present but empty one is still written, so
// the reader can tell them apart.
void appendOptional(std::string& out, std::string_view key, const std::optional<std::string>& value) {
    if (value) appendMember(out, key, *value);
}

// Members 1-4: everything before "fileData".
std::string encodeHead(const NetworkPacket& p) {
    std::string out = "{";
    appendMember(out, "type", p.Type);
    appendMember(out, "deviceName", p.DeviceName);
    appendOptional(out, "textContent", p.TextContent);
    appendOptional(out, "fileExtension", p.FileExtension);
    return out;
}

// Members 6-13, without the closing brace.
std::string encodeTail(const NetworkPacket& p) {
    std::string out;
    appendOptional(out, "appName", p.AppName);
    if (p.RunInTerminal) {
        out += ",\"runInTerminal\":";
        out += *p.RunInTerminal ? "true" : "false";
    }
    appendOptional(out, "ocrText", p.OcrText);
    // Status and request id are written even when empty, so the tail is never empty.
    appendMember(out, "status", p.Status);
    appendMember(out, "requestID", p.RequestID);
    appendOptional(out, "targetDeviceName", p.TargetDeviceName);
    appendOptional(out, "routeVia", p.RouteVia);
    appendOptional(out, "senderUUID", p.SenderUUID);
    return out;
}

// --- decoding --------------------------------------------------------------

enum class Field {
    Type, DeviceName, TextContent, FileExtension, FileData, AppName, RunInTerminal,
    OcrText, Status, RequestID, TargetDeviceName, RouteVia, SenderUUID, unknown
};

// In the order of Field.
constexpr std::string_view fieldNames[] = {
    "type", "deviceName", "textContent", "fileExtension", "fileData", "appName", "runInTerminal",
    "ocrText", "status", "requestID", "targetDeviceName", "routeVia", "senderUUID",
};

// The cast holds only while fieldNames and Field keep the same order: index 4, "fileData", becomes
// Field::FileData. A new member goes into both at the same place, before unknown.
Field fieldFor(std::string_view key) {
    auto index = memberIndex(key, fieldNames);
    return index ? static_cast<Field>(*index) : Field::unknown;
}

using simdjson::ondemand::json_type;
using Value = simdjson::ondemand::value;

std::string errorText(simdjson::error_code code) { return simdjson::error_message(code); }

// Checks the spelling, not the range: "-0.5e+3" and "1e999" pass, while "01", "1." and "-" fail.
bool isJsonNumber(std::string_view t) {
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r'))
        t.remove_suffix(1);
    std::size_t i = 0;
    auto digits = [&] {
        std::size_t start = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
        return i > start;
    };
    if (i < t.size() && t[i] == '-') ++i;
    // A leading zero ends the integer part. For "01" the index stops at 1, and the comparison with
    // the size at the end fails.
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

// Walks a value the packet does not use, so that broken JSON anywhere in
// the body makes the packet unreadable.
std::optional<std::string> validateValue(Value value, int depth) {
    // The outermost value has depth 0, so 512 levels below it pass and the next is refused. This
    // bounds the recursion, and so the stack a deeply nested body can use.
    if (depth > 512) return std::string("exceeded max depth");
    json_type type;
    if (auto err = value.type().get(type)) return errorText(err);
    switch (type) {
        case json_type::object: {
            simdjson::ondemand::object obj;
            if (auto err = value.get_object().get(obj)) return errorText(err);
            for (auto field : obj) {
                std::string_view key;
                // The reader parses on demand, so a bad escape in a key shows up only when the key
                // is unescaped. The key itself is not needed.
                if (auto err = field.unescaped_key().get(key)) return errorText(err);
                Value inner;
                if (auto err = field.value().get(inner)) return errorText(err);
                if (auto bad = validateValue(inner, depth + 1)) return bad;
            }
            return std::nullopt;
        }
        case json_type::array: {
            simdjson::ondemand::array arr;
            if (auto err = value.get_array().get(arr)) return errorText(err);
            for (auto element : arr) {
                Value inner;
                if (auto err = element.get(inner)) return errorText(err);
                if (auto bad = validateValue(inner, depth + 1)) return bad;
            }
            return std::nullopt;
        }
        case json_type::number: {
            // The number is checked as text instead of being converted, so one too large for a
            // double still counts as valid JSON.
            std::string_view token = value.raw_json_token();
            if (!isJsonNumber(token)) return std::string("invalid number");
            return std::nullopt;
        }
        case json_type::string: {
            std::string_view s;
            if (auto err = value.get_string().get(s)) return errorText(err);
            return std::nullopt;
        }
        case json_type::boolean: {
            bool b;
            if (auto err = value.get_bool().get(b)) return errorText(err);
            return std::nullopt;
        }
        case json_type::null: {
            // The type comes from the first character alone, so a misspelt literal such as "nul"
            // gets this far and has to be read in full.
            bool isNull = false;
            if (auto err = value.is_null().get(isNull)) return errorText(err);
            if (!isNull) return std::string("invalid literal");
            return std::nullopt;
        }
    }
    return std::string("unknown value");
}

// The content of a string token without copying, when it needs no escapes;
// nullopt when it holds a backslash (the caller unescapes). The reader has
// already refused raw control characters inside strings.
std::variant<std::optional<std::string_view>, std::string> rawStringContent(std::string_view token) {
    // The raw token can run on to the start of the next one, so blanks before a comma or brace are
    // cut before the closing quote is looked for.
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' ||
                              token.back() == '\r'))
        token.remove_suffix(1);
    // A lone quote character would pass both quote tests, hence the check of the length.
    if (token.size() < 2 || token.front() != '"' || token.back() != '"') return std::string("invalid string");
    token = token.substr(1, token.size() - 2);
    if (std::memchr(token.data(), '\\', token.size())) return std::optional<std::string_view>();
    return std::optional<std::string_view>(token);
}

// The view points into the parser's own string buffer, which ends with decodePacket, so the text
// is copied out. It replaces what out held, so the last of several equal members counts.
std::optional<std::string> readString(Value value, json_type type, std::string& out) {
    if (type != json_type::string) return std::string("wrong JSON type for a text field");
    std::string_view s;
    if (auto err = value.get_string().get(s)) return errorText(err);
    out.assign(s);
    return std::nullopt;
}

// Stores one member and returns nullopt, or returns a message when its type or content is wrong.
// Members apply in the order they arrive: a null after a text makes an optional field absent
// again.
std::optional<std::string> readField(Field field, Value value, DecodedPacket& out) {
    json_type type;
    if (auto err = value.type().get(type)) return errorText(err);
    NetworkPacket& p = out.packet;
    if (type == json_type::null) {
        // null leaves a text as it is and makes an optional absent.
        bool isNull = false;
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
            // The plain strings have no absent state and keep their value. An unknown member needs
            // no more either, since its null was read in full above.
            default: break;
        }
        return std::nullopt;
    }
    // Reads into a local first, so a failed read leaves the target as it was.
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
            if (auto err = value.get_bool().get(b)) return errorText(err);
            p.RunInTerminal = b;
            return std::nullopt;
        }
        case Field::FileData: {
            if (type != json_type::string) return std::string("wrong JSON type for fileData");
            // Looking at the raw token does not consume the value, so readString can still read it
            // below when a backslash turns up. "QUJD" stays a view into the body, while "QU\/D"
            // needs the unescaped copy.
            auto raw = rawStringContent(value.raw_json_token());
            if (auto* bad = std::get_if<std::string>(&raw)) return *bad;
            out.hasFileData = true;
            if (auto view = std::get<std::optional<std::string_view>>(raw)) {
                out.rawFileData = *view;
                // fileData() prefers the unescaped copy, so one left over from an earlier
                // "fileData" member would hide this view.
                out.unescapedFileData.reset();
                return std::nullopt;
            }
            std::string text;
            if (auto bad = readString(value, type, text)) return bad;
            out.rawFileData = {};
            out.unescapedFileData = std::move(text);
            return std::nullopt;
        }
        case Field::unknown: return validateValue(value, 0);
    }
    return std::nullopt;
}

}  // namespace

std::string encodePacket(const NetworkPacket& packet) {
    std::string out = encodeHead(packet);
    if (packet.FileData) appendMember(out, "fileData", *packet.FileData);
    out += encodeTail(packet);
    out += '}';
    return out;
}

// Works out the exact size first, allocates once, then fills the buffer while p moves along. What
// is copied must add up to bodySize, so a change to the layout has to be made in both halves.
std::optional<platform::LargeBuffer> encodeFrame(const NetworkPacket& packet,
                                                 std::optional<std::span<const std::uint8_t>> fileBytes) {
    std::string head = encodeHead(packet);
    if (!fileBytes && packet.FileData) appendMember(head, "fileData", *packet.FileData);
    std::string tail = encodeTail(packet) + "}";
    constexpr std::string_view fileKey = ",\"fileData\":\"";
    // The key brings its comma and the opening quote of the value, and the 1 is the closing quote.
    // Three file bytes take 13 + 4 + 1 = 18 characters.
    std::size_t fileSize = fileBytes ? fileKey.size() + base64EncodedSize(fileBytes->size()) + 1 : 0;
    std::size_t bodySize = head.size() + fileSize + tail.size();
    // Must come before the cast below, which would cut off the high bits. This is the limit of the
    // prefix; maxPacketLength is not checked here.
    if (bodySize > 0xFFFFFFFFu) return std::nullopt;
    platform::LargeBuffer frame;
    if (!frame.resize(4 + bodySize)) return std::nullopt;
    // The length counts the body without its own four bytes.
    putLength32(frame.data(), static_cast<std::uint32_t>(bodySize));
    char* p = frame.chars() + 4;
    std::memcpy(p, head.data(), head.size());
    p += head.size();
    if (fileBytes) {
        std::memcpy(p, fileKey.data(), fileKey.size());
        p += fileKey.size();
        base64Encode(fileBytes->data(), fileBytes->size(), p);
        p += base64EncodedSize(fileBytes->size());
        *p++ = '"';
    }
    std::memcpy(p, tail.data(), tail.size());
    return frame;
}

namespace {

constexpr std::string_view fileKey = ",\"fileData\":\"";

}  // namespace

// Adds up the pieces encodeFrame lays out when it is given file bytes, without the prefix. The
// first 1 is the closing quote, the second the closing brace. packet.FileData does not count.
bool fitsOnePacket(const NetworkPacket& packet, std::size_t fileSize) {
    std::size_t body = encodeHead(packet).size() + fileKey.size() + base64EncodedSize(fileSize) + 1 +
                       encodeTail(packet).size() + 1;
    return body <= maxPacketLength;
}

// Comes before append and finish. A builder serves one frame: fileSize_ and pendingSize_ get their
// zeros from the member initialisers, not from here.
bool FrameBuilder::begin(const NetworkPacket& packet, std::size_t maxFileSize) {
    std::string head = encodeHead(packet);
    // Encoded now, so that finish does not need the packet any more.
    tail_ = encodeTail(packet) + "}";
    // Includes the four bytes of the prefix, which is why they are taken off again wherever the
    // body length is meant.
    std::size_t most = 4 + head.size() + fileKey.size() + base64EncodedSize(maxFileSize) + 1 + tail_.size();
    if (most - 4 > 0xFFFFFFFFu || !frame_.reserve(most) || !frame_.resize(most)) return false;
    putLength32(frame_.data(), static_cast<std::uint32_t>(most - 4));
    std::memcpy(frame_.chars() + 4, head.data(), head.size());
    std::memcpy(frame_.chars() + 4 + head.size(), fileKey.data(), fileKey.size());
    // From here on used_ is the place of the next Base64 character.
    used_ = 4 + head.size() + fileKey.size();
    maxFileSize_ = maxFileSize;
    return true;
}

// Base64 turns three bytes into four characters, so whole groups are encoded and the rest waits in
// pending_. With two bytes waiting and five arriving, one completes the group, three are encoded
// directly and one waits for the next call.
bool FrameBuilder::append(const std::uint8_t* data, std::size_t size) {
    // Refused before anything changes, so a failed append leaves the frame as it was.
    if (fileSize_ + size > maxFileSize_) return false;
    fileSize_ += size;
    while (pendingSize_ > 0 && pendingSize_ < 3 && size > 0) {
        pending_[pendingSize_++] = *data++;
        --size;
    }
    if (pendingSize_ == 3) {
        base64Encode(pending_, 3, frame_.chars() + used_);
        used_ += 4;
        pendingSize_ = 0;
    }
    std::size_t whole = size / 3 * 3;
    base64Encode(data, whole, frame_.chars() + used_);
    used_ += base64EncodedSize(whole);
    // At most two bytes are left. If there are any, pending_ is empty by now, because the steps
    // above either completed its group or used up the input.
    for (std::size_t i = whole; i < size; ++i) pending_[pendingSize_++] = data[i];
    return true;
}

// Encoding a group that is not full ends the Base64 text, so nothing may be appended afterwards.
std::optional<platform::LargeBuffer> FrameBuilder::finish() {
    base64Encode(pending_, pendingSize_, frame_.chars() + used_);
    used_ += base64EncodedSize(pendingSize_);
    pendingSize_ = 0;
    frame_.chars()[used_++] = '"';
    std::memcpy(frame_.chars() + used_, tail_.data(), tail_.size());
    used_ += tail_.size();
    std::size_t body = used_ - 4;
    // Tested on the real size, so a generous maxFileSize does no harm when the file turns out
    // small.
    if (body > maxPacketLength) return std::nullopt;
    // Replaces the length begin assumed. With room for six bytes and three received, there are
    // four Base64 characters instead of eight, and the length drops by four. A file of exactly
    // maxFileSize bytes leaves it unchanged.
    putLength32(frame_.data(), static_cast<std::uint32_t>(body));
    frame_.resize(used_);
    return std::move(frame_);
}

std::size_t decoderPadding() { return simdjson::SIMDJSON_PADDING; }

// The result may hold a view into body, so the buffer must outlive it.
std::variant<DecodedPacket, std::string> decodePacket(const char* body, std::size_t size) {
    // One parser per call: packets arrive on many connections at once, and
    // the parser's buffers are sized to the packet.
    simdjson::ondemand::parser parser(std::max<std::size_t>(size, 64));
    simdjson::ondemand::document doc;
    if (auto err = parser.iterate(body, size, size + simdjson::SIMDJSON_PADDING).get(doc)) return errorText(err);
    simdjson::ondemand::object obj;
    if (auto err = doc.get_object().get(obj)) return errorText(err);
    DecodedPacket out;
    for (auto field : obj) {
        std::string_view key;
        if (auto err = field.unescaped_key().get(key)) return errorText(err);
        Value value;
        if (auto err = field.value().get(value)) return errorText(err);
        if (auto bad = readField(fieldFor(key), value, out)) return *bad;
    }
    const char* trailing = nullptr;
    // Once the object is consumed, the reader has a current location only if something follows,
    // such as the x in "{} x".
    if (doc.current_location().get(trailing) == simdjson::SUCCESS)
        return std::string("invalid character after top-level value");
    // These name a sender, a kind and a request; no honest client needs a
    // kilobyte for them, and they end up in logs, events and the history.
    if (out.packet.DeviceName.size() > maxPacketNameLength) return std::string("deviceName too long");
    if (out.packet.Type.size() > maxPacketNameLength) return std::string("type too long");
    if (out.packet.RequestID.size() > maxPacketNameLength) return std::string("requestID too long");
    // No member is required: "{}" gives empty texts and absent optionals.
    return out;
}

std::variant<NetworkPacket, std::string> decodePacket(std::string_view body) {
    std::string padded(body);
    padded.resize(body.size() + decoderPadding());
    auto result = decodePacket(padded.data(), body.size());
    if (auto* error = std::get_if<std::string>(&result)) return *error;
    auto& decoded = std::get<DecodedPacket>(result);
    NetworkPacket packet = std::move(decoded.packet);
    // The view can point into padded, which dies with this call, so the Base64 text is copied
    // here.
    if (decoded.hasFileData) packet.FileData = std::string(decoded.fileData());
    return packet;
}

}  // namespace quorva
