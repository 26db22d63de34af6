/*
 * Decides whether a request may be answered, giving nullopt for yes and a message for no. The Host
 * header has to name this machine whatever the path; under "/api/" the request's fetchSite, or
 * without it the origin, must also not point to another site. An empty host is the sign for a
 * malformed header and is refused.
 */
#include "core/request_guard.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace quorva {
namespace {

std::string lowerCase(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The host part of a Host header: "[::1]:8080" gives "::1", "a:1" gives "a".
std::string hostWithoutPort(const std::string& host) {
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string::npos) return {};
        auto rest = host.substr(close + 1);
        // After the bracket there may be nothing, or a colon with at least one character; the port
        // itself is not read.
        if (!rest.empty() && (rest.front() != ':' || rest.size() == 1)) return {};
        return host.substr(1, close - 1);
    }
    auto colon = host.find(':');
    if (colon == std::string::npos) return host;
    // Two colons without brackets are refused, so "::1" has to come as "[::1]".
    if (host.find(':', colon + 1) != std::string::npos) return {};
    if (colon + 1 == host.size()) return {};
    return host.substr(0, colon);
}

// Dotted-decimal IPv4 text to its first byte, if it is a valid address.
std::optional<int> ipv4FirstByte(std::string_view text) {
    int parts = 0, first = -1;
    std::size_t i = 0;
    // Runs up to and including the size, so that a final dot leaves an empty part and fails.
    while (i <= text.size()) {
        std::size_t end = text.find('.', i);
        if (end == std::string_view::npos) end = text.size();
        auto part = text.substr(i, end - i);
        if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), ::isdigit)) return std::nullopt;
        int value = std::stoi(std::string(part));
        if (value > 255) return std::nullopt;
        if (parts++ == 0) first = value;
        i = end + 1;
    }
    if (parts != 4) return std::nullopt;
    return first;
}

bool isLoopbackAddress(const std::string& name) {
    if (auto first = ipv4FirstByte(name)) return *first == 127;
    if (name == "::1" || name == "0:0:0:0:0:0:0:1") return true;
    // An empty optional never equals 127, so a tail that is no IPv4 address counts as not
    // loopback.
    if (name.rfind("::ffff:", 0) == 0) return ipv4FirstByte(std::string_view(name).substr(7)) == 127;
    return false;
}

}  // namespace

bool isLocalHostHeader(const std::string& header) {
    std::string host = lowerCase(hostWithoutPort(header));
    if (host.empty()) return false;
    if (isLoopbackAddress(host)) return true;
    if (host.back() == '.') host.pop_back();
    constexpr std::string_view suffix = ".localhost";
    // The host must be longer than the suffix, so ".localhost" with no name before it is refused.
    return host == "localhost" ||
           (host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0);
}

std::optional<std::string> checkRequestOrigin(const GuardedRequest& req) {
    if (!isLocalHostHeader(req.host))
        return "Zugriff verweigert: Diese Oberfläche ist nur über localhost erreichbar.";
    if (req.path.rfind("/api/", 0) != 0) return std::nullopt;
    if (req.fetchSite) {
        auto site = lowerCase(*req.fetchSite);
        if (site == "same-origin" || site == "none") return std::nullopt;
        return "Zugriff verweigert: Anfragen fremder Webseiten sind nicht erlaubt.";
    }
    if (req.origin) {
        // The host still carries its port here, so a page on another port of this machine is
        // refused.
        if (lowerCase(*req.origin) == "http://" + lowerCase(req.host)) return std::nullopt;
        return "Zugriff verweigert: Anfragen fremder Webseiten sind nicht erlaubt.";
    }
    return std::nullopt;
}

}  // namespace quorva
