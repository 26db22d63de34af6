// The guard every request passes before it is routed: the page answers only
// under a local host name (no DNS rebinding), and its API takes no requests
// from other web pages.
#pragma once

#include <optional>
#include <string>

namespace quorva {

// The parts of a request the guard looks at.
struct GuardedRequest {
    std::string host;  // the Host header, "" when absent
    std::string path;
    std::optional<std::string> fetchSite;  // Sec-Fetch-Site
    std::optional<std::string> origin;     // Origin
};

// Refusal text (status 403) for a request that does not come from this
// machine's own pages or tools; nullopt when it may pass.
std::optional<std::string> checkRequestOrigin(const GuardedRequest& req);
// A Host header that names this machine: localhost, *.localhost or a
// loopback address, with or without a port.
bool isLocalHostHeader(const std::string& host);

}  // namespace quorva
