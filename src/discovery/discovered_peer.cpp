/*
 * Translates between JSON text and the discovery records. On the way in, forEachField pairs each
 * member with a known field name and hands its value to a small reader; a reader's false travels
 * up and turns the whole answer into an Error, so no half-read record reaches a caller. Parsed
 * elements refer to storage of the parser, which is why each decoder keeps its parser alive until
 * the strings are copied out. On the way out, JsonWriter gets the members in a fixed order.
 */
#include "discovery/discovered_peer.h"

#include <simdjson.h>

#include "core/json_writer.h"
#include "core/text.h"
#include "core/json_names.h"

namespace quorva {
namespace {

using Element = simdjson::dom::element;

// Null counts as success and leaves `out` as it was: a missing or null field keeps its default,
// and a null after an earlier member of the same name keeps the earlier value.
bool readText(Element v, std::string& out) {
    if (v.is_null()) return true;
    std::string_view s;
    // get() returns an error code, so true here means that the value is not a string.
    if (v.get_string().get(s)) return false;
    out.assign(s);
    return true;
}

bool readPort(Element v, std::uint16_t& out) {
    if (v.is_null()) return true;
    std::uint64_t n;
    // The range is tested before the cast, which would otherwise turn 65536 into port 0. Negative
    // numbers and fractions fail as well.
    if (!v.is_uint64() || v.get_uint64().get(n) || n > 65535) return false;
    out = static_cast<std::uint16_t>(n);
    return true;
}

// Keeps null apart from an empty list: null gives nullopt, [] an empty vector. The items are
// gathered in a local vector, so a failure halfway leaves `out` untouched.
bool readTextList(Element v, std::optional<std::vector<std::string>>& out) {
    if (v.is_null()) {
        out.reset();
        return true;
    }
    simdjson::dom::array array;
    if (v.get_array().get(array)) return false;
    std::vector<std::string> items;
    for (Element item : array) {
        std::string text;
        // `text` starts empty for each item, so a null inside the list becomes an empty string:
        // ["a", null] yields "a" and "".
        if (!readText(item, text)) return false;
        items.push_back(std::move(text));
    }
    out = std::move(items);
    return true;
}

// Calls `apply(fieldName, value)` for each member that names one of
// `fields`; false stops with an error.
template <typename Apply>
bool forEachField(simdjson::dom::object obj, std::initializer_list<std::string_view> fields, Apply apply) {
    for (auto member : obj) {
        std::string_view key = member.key;
        auto index = memberIndex(key, std::span(fields.begin(), fields.size()));
        // `apply` gets the spelling from `fields`, not the key as it was sent, so the callbacks
        // can compare with == whatever letter case the sender used. Unknown members are skipped. A
        // repeated member calls `apply` again, so its later value replaces the earlier one.
        if (index && !apply(fields.begin()[*index], member.value)) return false;
    }
    return true;
}

bool readPeer(Element element, DiscoveredPeer& peer) {
    simdjson::dom::object obj;
    if (element.get_object().get(obj)) return false;
    return forEachField(obj, {"id", "name", "ip", "port", "last_seen", "clients", "local_ip", "is_bidirectional"},
                        [&](std::string_view f, Element v) {
                            if (f == "id") return readText(v, peer.ID);
                            if (f == "name") return readText(v, peer.Name);
                            if (f == "ip") return readText(v, peer.IP);
                            if (f == "port") return readPort(v, peer.Port);
                            if (f == "last_seen") return v.is_null() || (v.is_int64() && !v.get_int64().get(peer.LastSeen));
                            if (f == "clients") return readTextList(v, peer.Clients);
                            if (f == "is_bidirectional") return v.is_null() || !v.get_bool().get(peer.IsBidirectional);
                            // Only "local_ip" is left at this point. A name added to the list
                            // above needs its own branch before this one, or its value would land
                            // in LocalIP.
                            if (v.is_null()) {
                                peer.LocalIP.reset();
                                return true;
                            }
                            std::string text;
                            if (!readText(v, text)) return false;
                            peer.LocalIP = std::move(text);
                            return true;
                        });
}

// The first JSON value of `json`; what follows it is ignored.
simdjson::error_code parseFirstValue(simdjson::dom::parser& parser, std::string_view json, Element& root) {
    auto err = parser.parse(json.data(), json.size(), true).get(root);
    // Text behind the first value makes the parse of the whole fail, as in "[] x". The stream
    // below then reads document by document and the first one decides; when it yields none, as for
    // empty input, the error from here is reported.
    if (!err) return err;
    simdjson::dom::document_stream stream;
    // The batch covers the whole text, because a document must fit into one batch.
    if (parser.parse_many(json.data(), json.size(), std::max<std::size_t>(json.size(), 1024)).get(stream)) return err;
    for (auto doc : stream) return doc.get(root);
    return err;
}

}  // namespace

std::string encodeRegisterPayload(const RegisterPayload& p) {
    JsonWriter w;
    w.beginObject().member("group_id", p.GroupID).key("peer").beginObject();
    w.member("id", p.Peer.ID).member("name", p.Peer.Name).member("ip", p.Peer.IP);
    // `clients` is written as an array even when empty, unlike in appendPeerJson, where it can be
    // null.
    w.member("port", static_cast<std::int64_t>(p.Peer.Port)).key("clients").beginArray();
    for (const auto& c : p.Peer.Clients) w.string(c);
    w.endArray().member("local_ip", p.Peer.LocalIP).endObject().endObject();
    return w.take();
}

Result<RegisterPayload> decodeRegisterPayload(std::string_view json) {
    simdjson::dom::parser parser;
    Element root;
    // Stricter than decodePeerList: anything but blank space behind the object is an error here.
    if (auto err = parser.parse(json.data(), json.size(), true).get(root)) return Error{simdjson::error_message(err)};
    simdjson::dom::object obj;
    if (root.get_object().get(obj)) return Error{"kein JSON-Objekt"};
    RegisterPayload out;
    bool ok = forEachField(obj, {"group_id", "peer"}, [&](std::string_view f, Element v) {
        if (f == "group_id") return readText(v, out.GroupID);
        // A null "peer" is accepted and leaves the peer's fields at their defaults.
        if (v.is_null()) return true;
        simdjson::dom::object peer;
        if (v.get_object().get(peer)) return false;
        std::optional<std::vector<std::string>> clients;
        bool fine = forEachField(peer, {"id", "name", "ip", "port", "clients", "local_ip"}, [&](std::string_view pf, Element pv) {
            if (pf == "id") return readText(pv, out.Peer.ID);
            if (pf == "name") return readText(pv, out.Peer.Name);
            if (pf == "ip") return readText(pv, out.Peer.IP);
            if (pf == "port") return readPort(pv, out.Peer.Port);
            if (pf == "clients") return readTextList(pv, clients);
            return readText(pv, out.Peer.LocalIP);
        });
        // RegisterPeerInfo holds a plain vector, which cannot express null; a null or missing list
        // therefore leaves it as it was.
        if (clients) out.Peer.Clients = *clients;
        return fine;
    });
    if (!ok) return Error{"ungültiger Wert in der Registrierung"};
    return out;
}

Result<std::vector<DiscoveredPeer>> decodePeerList(std::string_view json) {
    simdjson::dom::parser parser;
    Element root;
    if (auto err = parseFirstValue(parser, json, root)) return Error{simdjson::error_message(err)};
    std::vector<DiscoveredPeer> peers;
    if (root.is_null()) return peers;
    simdjson::dom::array array;
    if (root.get_array().get(array)) return Error{"json: cannot unmarshal into a list of peers"};
    for (Element element : array) {
        DiscoveredPeer peer;
        // A null element passes and becomes a record with default fields, its ID empty. One
        // element of the wrong kind refuses the whole list.
        if (!element.is_null() && !readPeer(element, peer))
            return Error{"json: cannot unmarshal a value of the wrong kind into a peer"};
        // Names are shown: no controls or direction overrides from the server.
        peer.Name = cleanPeerName(peer.Name);
        // The client names are cleaned one by one, and the list keeps its length: a name made only
        // of control characters stays as an empty entry.
        if (peer.Clients)
            for (auto& client : *peer.Clients) client = cleanPeerName(client);
        peers.push_back(std::move(peer));
    }
    return peers;
}

// Appends to `out` without clearing it, so encodePeerList can build its array in one string. An
// absent `Clients` is written as null, while an absent `LocalIP` leaves its member out.
void appendPeerJson(std::string& out, const DiscoveredPeer& p) {
    JsonWriter w;
    w.beginObject().member("id", p.ID).member("name", p.Name).member("ip", p.IP);
    w.member("port", static_cast<std::int64_t>(p.Port)).member("last_seen", p.LastSeen).key("clients");
    if (p.Clients) {
        w.beginArray();
        for (const auto& c : *p.Clients) w.string(c);
        w.endArray();
    } else {
        w.null();
    }
    if (p.LocalIP) w.member("local_ip", *p.LocalIP);
    w.member("is_bidirectional", p.IsBidirectional);
    if (!p.Via.empty()) w.member("via", p.Via);
    if (p.Disputed) w.member("disputed", true);
    w.endObject();
    out += w.text();
}

std::string encodePeerList(const std::vector<DiscoveredPeer>& peers) {
    // decodePeerList reads this null back as an empty list.
    if (peers.empty()) return "null";
    std::string out = "[";
    for (std::size_t i = 0; i < peers.size(); ++i) {
        if (i) out += ',';
        appendPeerJson(out, peers[i]);
    }
    out += ']';
    return out;
}

}  // namespace quorva
