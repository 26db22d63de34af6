/*
 * Answers two JSON routes: the peer list from the directory's snapshot, and the group names, asked
 * of the discovery server anew on each request. When that server fails or sends something
 * unusable, the groups answer is still a 200 with the default group alone. The routes hold
 * references, so the directory and the settings must outlive them.
 */
#include "discovery/peers_api.h"

#include <simdjson.h>

#include <set>
#include <vector>

#include "core/config.h"
#include "core/http_server.h"
#include "core/json_writer.h"
#include "discovery/peer_directory.h"
#include "platform/http_client.h"

namespace quorva {
namespace {

const std::string defaultGroup = Config{}.GroupID;

bool isSeparator(char c) { return c == '/' || c == '\\'; }

bool hasDrive(std::string_view p) {
    return p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'));
}

bool isAbsoluteWindowsPath(std::string_view p) {
    if (p.size() >= 2 && isSeparator(p[0]) && isSeparator(p[1])) return true;  // \\server\share
    return hasDrive(p) && p.size() >= 3 && isSeparator(p[2]);
}

std::string groupsJson(const std::set<std::string>& names) {
    JsonWriter w;
    w.beginArray();
    for (const auto& n : names) w.string(n);
    w.endArray();
    return w.take() + "\n";
}

}  // namespace

std::string cleanWindowsPath(std::string_view path) {
    std::string prefix;
    // The drive is set aside so that ".." cannot remove it: "C:\a\..\b" becomes "C:\b", and "C:a"
    // stays relative to its drive.
    if (hasDrive(path)) {
        prefix = std::string(path.substr(0, 2));
        path.remove_prefix(2);
    }
    bool rooted = !path.empty() && isSeparator(path[0]);
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && isSeparator(path[i])) ++i;
        std::size_t start = i;
        while (i < path.size() && !isSeparator(path[i])) ++i;
        std::string_view part = path.substr(start, i - start);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // ".." takes back the part before it. With nothing to take back it is dropped in a
            // rooted path and kept in a relative one: "a/../../b" gives "..\b".
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!rooted) parts.push_back(part);
            continue;
        }
        parts.push_back(part);
    }
    std::string out = prefix;
    if (rooted) out += '\\';
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '\\';
        out += parts[k];
    }
    if (out.empty()) return ".";
    // A drive with nothing after it gets a dot, so "C:" becomes "C:.".
    if (out == prefix) out += '.';
    return out;
}

bool isOfferedGroupName(std::string_view name) {
    // The first test turns away names that clean to nothing, such as "", "./" or "a/..". The
    // length is in bytes, so 59 is the longest that passes.
    return cleanWindowsPath(name) != "." && name.size() < 60 && !isAbsoluteWindowsPath(name);
}

HttpAnswer handlePeers(const PeerDirectory& peers) {
    std::string body;
    peers.withPeers([&](const std::vector<DiscoveredPeer>& peers) { body = encodePeerList(peers); });
    return jsonAnswer(200, body + "\n");
}

HttpAnswer handleGroups(const Settings& settings) {
    // The set sorts the names and absorbs a default group that the server lists too.
    std::set<std::string> names{defaultGroup};
    platform::HttpClientRequest request;
    request.url = settings.read().DiscoveryURL + "/api/all_peers";
    request.timeout = std::chrono::seconds(4);
    auto response = platform::httpRequest(request);
    if (!response.ok() || response->status != 200) return jsonAnswer(200, groupsJson(names));
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    // get returns an error code, so this branch is the failure case. A whole-body parse also fails
    // when something follows the first JSON value; the stream then yields that first value alone.
    if (parser.parse(response->body).get(root)) {
        simdjson::dom::document_stream stream;
        bool first = false;
        if (!parser.parse_many(response->body).get(stream))
            for (auto doc : stream) {
                first = !doc.get(root);
                break;
            }
        if (!first) return jsonAnswer(200, groupsJson(names));
    }
    simdjson::dom::object groups;
    if (!root.is_null()) {
        if (root.get_object().get(groups)) return jsonAnswer(200, groupsJson(names));
        for (auto member : groups) {
            simdjson::dom::array clients;
            // A group without clients, or whose value is not an array, is not offered.
            if (member.value.get_array().get(clients) || clients.size() == 0) continue;
            if (isOfferedGroupName(member.key)) names.emplace(member.key);
        }
    }
    return jsonAnswer(200, groupsJson(names));
}

std::vector<Route> peersRoutes(const PeerDirectory& peers, const Settings& settings) {
    return {
        {.path = "/api/peers", .answer = [&peers](const HttpRequest&) { return handlePeers(peers); }},
        {.path = "/api/groups", .answer = [&settings](const HttpRequest&) { return handleGroups(settings); }},
    };
}

}  // namespace quorva
