/*
 * Picks the address a request counts under: the connection's own, unless that is a listed proxy
 * whose forwarded header ends in something that looks like an address.
 */
#include "forwarded_source.h"

#include <algorithm>

namespace quorva {
namespace {

// An IPv4 or IPv6 address in text form, roughly: nothing else may become a
// source address.
bool addressText(std::string_view text) {
    auto allowed = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':';
    };
    // Checks characters and length only: "unknown" fails at its 'u' and "[::1]" at its brackets,
    // and the caller then falls back to the connection's address.
    return !text.empty() && text.size() <= 45 && std::all_of(text.begin(), text.end(), allowed);
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::string requestSource(const std::string& remoteAddress, std::string_view forwardedFor,
                          const std::vector<std::string>& trustedProxies) {
    if (forwardedFor.empty() ||
        std::find(trustedProxies.begin(), trustedProxies.end(), remoteAddress) == trustedProxies.end())
        return remoteAddress;
    auto comma = forwardedFor.rfind(',');
    auto last = trimmed(comma == std::string_view::npos ? forwardedFor : forwardedFor.substr(comma + 1));
    return addressText(last) ? std::string(last) : remoteAddress;
}

}  // namespace quorva
