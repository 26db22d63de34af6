/*
 * Writes the JSON of a packet in two halves, with the place for "fileData" between them.
 * encodePacket joins head, optional file data, tail and closing brace into one text.
 */
#include "peer/packet_codec.h"
#include "peer/packet_json_parts.h"

#include "core/json_writer.h"

namespace quorva {
namespace {

// Every member but the first ("type") follows a comma.
void appendMember(std::string& out, std::string_view key, std::string_view value) {
    // A tail starts empty rather than with a brace, so its first member gets a comma and fits
    // directly behind a head.
    if (out != "{") out += ',';
    out += '"';
    out += key;
    out += "\":";
    appendJsonString(out, value);
}

void appendOptional(std::string& out, std::string_view key, const std::optional<std::string>& value) {
    if (value) appendMember(out, key, *value);
}

}  // namespace

// Leaves the object open, and so does encodeTail; the caller adds the brace.
std::string encodeHead(const NetworkPacket& p) {
    std::string out = "{";
    appendMember(out, "type", p.Type);
    appendMember(out, "deviceName", p.DeviceName);
    appendOptional(out, "textContent", p.TextContent);
    appendOptional(out, "fileExtension", p.FileExtension);
    return out;
}

std::string encodeTail(const NetworkPacket& p) {
    std::string out;
    appendOptional(out, "appName", p.AppName);
    // Tests presence, not the value, so a false is written too.
    if (p.RunInTerminal) {
        out += ",\"runInTerminal\":";
        out += *p.RunInTerminal ? "true" : "false";
    }
    appendOptional(out, "ocrText", p.OcrText);
    appendMember(out, "status", p.Status);
    appendMember(out, "requestID", p.RequestID);
    appendOptional(out, "targetDeviceName", p.TargetDeviceName);
    appendOptional(out, "routeVia", p.RouteVia);
    appendOptional(out, "senderUUID", p.SenderUUID);
    return out;
}

std::string encodePacket(const NetworkPacket& packet) {
    std::string out = encodeHead(packet);
    // FileData already holds Base64 and is written as a plain string.
    if (packet.FileData) appendMember(out, "fileData", *packet.FileData);
    out += encodeTail(packet);
    out += '}';
    return out;
}

}  // namespace quorva
