#include "list_version.h"

#include <cstdint>
#include <cstdio>

namespace quorva {
namespace {

// Inside a JSON string every quote is escaped, so these bytes only ever
// begin the member itself.
constexpr std::string_view lastSeenKey = R"("last_seen":)";

}  // namespace

std::string listETag(std::string_view list) {
    // FNV-1a: the same on every machine and build, and fast enough to run
    // on every answer.
    std::uint64_t hash = 14695981039346656037ull;
    auto mix = [&hash](std::string_view bytes) {
        for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ull;
    };
    for (std::size_t at = 0; at < list.size();) {
        std::size_t key = list.find(lastSeenKey, at);
        if (key == std::string_view::npos) key = list.size();
        mix(list.substr(at, key - at));
        if (key == list.size()) break;
        at = key + lastSeenKey.size();
        while (at < list.size() && (list[at] == '-' || (list[at] >= '0' && list[at] <= '9'))) ++at;
    }
    char tag[24];
    std::snprintf(tag, sizeof tag, "\"%016llx\"", static_cast<unsigned long long>(hash));
    return tag;
}

bool namesETag(std::string_view header, std::string_view etag) {
    while (!header.empty()) {
        auto comma = header.find(',');
        auto item = header.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (item.substr(0, 2) == "W/") item.remove_prefix(2);
        if (item == etag) return true;
        if (comma == std::string_view::npos) break;
        header.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace quorva
