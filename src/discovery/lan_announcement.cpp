/*
 * Converts a LAN announcement to its JSON datagram and back, and holds the limits a received one
 * must keep. Decoding goes from cheap to detailed: size, JSON syntax, protocol and version, then
 * each known field once through readMember, whose first refusal discards the whole datagram.
 * Encoding checks only the finished size. The decoder is the stricter side, so a new field has to
 * be added to the encoder, to readMember and to the set of known fields together.
 */
#include "discovery/lan_announcement.h"

#include <simdjson.h>

#include <algorithm>
#include <set>

#include "core/json_writer.h"
#include "core/text.h"

namespace quorva {
namespace {

using Element = simdjson::dom::element;
using Fault = LanDatagramFault;

constexpr std::size_t maxIDBytes = 64;
constexpr std::size_t maxGroupBytes = 256;
constexpr std::size_t maxCapabilities = 16;
constexpr std::size_t maxCapabilityBytes = 32;

// The characters are compared by range instead of with isalnum, so the result does not depend on
// the locale. Quotes, spaces, line breaks and non-ASCII bytes are refused, which matters because
// the id is later written into log lines.
bool plainID(std::string_view id) {
    return !id.empty() && id.size() <= maxIDBytes && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
    });
}

bool readKind(std::string_view text, LanAnnouncement::Kind& kind) {
    if (text == "announce") kind = LanAnnouncement::Kind::announce;
    else if (text == "query") kind = LanAnnouncement::Kind::query;
    else return false;
    return true;
}

// On failure, entries read before the bad one stay in out; this does no harm because
// decodeAnnouncement then drops the whole announcement.
bool readCapabilities(Element v, std::vector<std::string>& out) {
    simdjson::dom::array array;
    if (v.get_array().get(array) || array.size() > maxCapabilities) return false;
    for (Element item : array) {
        std::string_view s;
        if (item.get_string().get(s) || s.empty() || s.size() > maxCapabilityBytes) return false;
        out.emplace_back(s);
    }
    return true;
}

// One member into the announcement; false when its value has the wrong
// kind or lies outside what a client sends.
bool readMember(std::string_view key, Element v, LanAnnouncement& a) {
    std::string_view s;
    if (key == "kind") return !v.get_string().get(s) && readKind(s, a.kind);
    // The comma expression stores the value only after the checks before it have passed, and then
    // yields true whatever the assignment returns.
    if (key == "id") return !v.get_string().get(s) && plainID(s) && (a.deviceUUID.assign(s), true);
    if (key == "name") return !v.get_string().get(s) && (a.name = cleanPeerName(s), true);
    if (key == "group") return !v.get_string().get(s) && s.size() <= maxGroupBytes && (a.group.assign(s), true);
    if (key == "capabilities") return readCapabilities(v, a.capabilities);
    // Reached for "port" alone, since the caller passes only names from the known set and the
    // others returned above. A new name in that set without its own branch would be read as a
    // port. Negative numbers, fractions and strings fail the unsigned read; 0 and 65536 are
    // refused, 65535 passes, so the cast cannot cut anything off.
    std::uint64_t port;
    if (v.get_uint64().get(port) || port == 0 || port > 65535) return false;
    a.port = static_cast<std::uint16_t>(port);
    return true;
}

const std::set<std::string_view> fields{"kind", "id", "name", "group", "port", "capabilities"};

}  // namespace

Result<std::string> encodeAnnouncement(const LanAnnouncement& a) {
    JsonWriter w;
    w.beginObject().member("protocol", lanProtocolName).member("version", lanProtocolVersion);
    w.member("kind", a.kind == LanAnnouncement::Kind::query ? "query" : "announce").member("id", a.deviceUUID);
    w.member("name", clipText(a.name)).member("group", a.group).member("port", static_cast<std::int64_t>(a.port));
    w.key("capabilities").beginArray();
    for (const auto& c : a.capabilities) w.string(c);
    w.endArray().endObject();
    std::string out = w.take();
    // Measured on the finished text, because JSON escaping can make it longer than the sum of its
    // fields.
    if (out.size() > maxLanDatagram) return Error{"Ankündigung größer als " + std::to_string(maxLanDatagram) + " Bytes"};
    return out;
}

Result<LanAnnouncement, LanDatagramFault> decodeAnnouncement(std::string_view datagram) {
    if (datagram.size() > maxLanDatagram) return Fault::tooLarge;
    // The string views taken below point into memory owned by this parser, so it must live until
    // the fields are copied and the set of seen keys is no longer used.
    simdjson::dom::parser parser;
    Element root;
    if (parser.parse(datagram.data(), datagram.size(), true).get(root)) return Fault::notJson;
    simdjson::dom::object obj;
    if (root.get_object().get(obj)) return Fault::notJson;
    std::string_view protocol;
    if (obj["protocol"].get_string().get(protocol) || protocol != lanProtocolName) return Fault::wrongProtocol;
    std::int64_t version;
    if (obj["version"].get_int64().get(version) || version != lanProtocolVersion) return Fault::wrongVersion;
    LanAnnouncement a;
    std::set<std::string_view> seen;
    for (auto member : obj) {
        std::string_view key = member.key;
        if (!fields.contains(key)) continue;  // later versions may add fields
        // A repeated key fails at the insert, so a second "id" cannot replace the first. Protocol
        // and version are not in the known set and are skipped by this loop.
        if (!seen.insert(key).second || !readMember(key, member.value, a)) return Fault::badFields;
    }
    // Each key was counted once, so equal sizes mean that no known field is missing.
    if (seen.size() != fields.size()) return Fault::badFields;
    return a;
}

const char* describeFault(LanDatagramFault fault) {
    switch (fault) {
        case Fault::tooLarge: return "zu groß";
        case Fault::notJson: return "kein JSON-Objekt";
        case Fault::wrongProtocol: return "falsches Protokoll";
        case Fault::wrongVersion: return "falsche Version";
        case Fault::badFields: return "fehlende oder ungültige Felder";
    }
    return "unlesbar";
}

// The order is fixed, with "stream" first: receivers compare capability lists element by element,
// and a different order would look like a change.
std::vector<std::string> lanCapabilities(bool hasIdentity) {
    std::vector<std::string> offered{"stream"};
    if (hasIdentity) offered.emplace_back(lanTlsCapability);
    return offered;
}

}  // namespace quorva
