/*
 * Parses a Redis URL into host, port and database number, and prints it back without the scheme.
 * `parseRedisAddress` cuts from the outside in: scheme, database after the slash, then port and
 * host. The first part that does not fit ends it with an error naming that part.
 */
#include "redis_address.h"

#include <algorithm>
#include <charconv>

namespace quorva {
namespace {

bool allDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A whole number in [low, high], digits only.
bool readNumber(std::string_view text, int low, int high, int& out) {
    // Nine digits at most fit a 32-bit int, so the conversion below cannot overflow. `out` is left
    // alone on failure.
    if (!allDigits(text) || text.size() > 9) return false;
    int value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    if (value < low || value > high) return false;
    out = value;
    return true;
}

bool hostCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

// Checks characters, not structure; the dot admits forms that end in an IPv4 address.
bool ipv6Character(char c) {
    return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' || c == '.';
}

Error refused(std::string_view why) { return Error{std::string(why) + "; erwartet: redis://host:port[/db]"}; }

}  // namespace

std::string RedisAddress::text() const {
    // The host is stored without brackets, and a colon can only come from the IPv6 form. Host ::1
    // with port 6380 and database 2 gives [::1]:6380/2.
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/" + std::to_string(database);
}

Result<RedisAddress> parseRedisAddress(std::string_view url) {
    constexpr std::string_view scheme = "redis://";
    if (url.substr(0, scheme.size()) != scheme) return refused("die Adresse beginnt nicht mit redis://");
    std::string_view rest = url.substr(scheme.size());
    RedisAddress address;
    // Cut off first, so the port does not include it: db:6380/2 leaves db:6380. A slash with
    // nothing after it is refused.
    if (auto slash = rest.find('/'); slash != std::string_view::npos) {
        if (!readNumber(rest.substr(slash + 1), 0, 1'000'000, address.database))
            return refused("nach dem / steht keine Datenbanknummer");
        rest = rest.substr(0, slash);
    }
    std::string_view host = rest;
    std::string_view port;
    if (!rest.empty() && rest.front() == '[') {
        auto close = rest.find(']');
        if (close == std::string_view::npos) return refused("die IPv6-Adresse endet nicht mit ]");
        host = rest.substr(1, close - 1);
        std::string_view after = rest.substr(close + 1);
        if (!after.empty() && after.front() != ':') return refused("nach der IPv6-Adresse folgt kein :Port");
        if (!after.empty()) port = after.substr(1);
        // Without this, a bare colon would leave `port` empty and pass as no port given.
        if (after == ":") return refused("der Port fehlt");
        if (host.empty() || !std::all_of(host.begin(), host.end(), ipv6Character))
            return refused("die IPv6-Adresse ist ungültig");
    } else if (auto colon = rest.find(':'); colon != std::string_view::npos) {
        host = rest.substr(0, colon);
        // The first colon splits, so an IPv6 address without brackets fails: ::1 has an empty
        // host.
        port = rest.substr(colon + 1);
        if (port.empty()) return refused("der Port fehlt");
    }
    if (host.empty()) return refused("der Host fehlt");
    if (rest.front() != '[' && !std::all_of(host.begin(), host.end(), hostCharacter))
        return refused("der Host enthält unerlaubte Zeichen");
    // An empty `port` keeps the default of `RedisAddress`.
    if (!port.empty() && !readNumber(port, 1, 65535, address.port))
        return refused("der Port ist keine Zahl von 1 bis 65535");
    address.host = std::string(host);
    return address;
}

}  // namespace quorva
