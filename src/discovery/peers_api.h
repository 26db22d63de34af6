#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/http_server.h"

namespace quorva {

class PeerDirectory;
class Settings;

// "/api/peers": the current peer list (server and local network); null when empty.
HttpAnswer handlePeers(const PeerDirectory& peers);
// "/api/groups": the discovery server's group names (the default group always).
HttpAnswer handleGroups(const Settings& settings);

std::vector<Route> peersRoutes(const PeerDirectory& peers, const Settings& settings);

// The rules a group name from the server must pass to be offered.
bool isOfferedGroupName(std::string_view name);
// Lexical cleaning as a Windows path ("/" and "\" separate).
std::string cleanWindowsPath(std::string_view path);

}  // namespace quorva
