#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/http_server.h"

namespace quorva {

class DiscoveryClient;
class Settings;

// "/api/peers": the current peer list; null when empty.
HttpAnswer handlePeers(const DiscoveryClient& discovery);
// "/api/groups": the discovery server's group names (the default group always).
HttpAnswer handleGroups(const Settings& settings);

std::vector<Route> peersRoutes(const DiscoveryClient& discovery, const Settings& settings);

// The rules a group name from the server must pass to be offered.
bool isOfferedGroupName(std::string_view name);
// Lexical cleaning as a Windows path ("/" and "\" separate).
std::string cleanWindowsPath(std::string_view path);

}  // namespace quorva
