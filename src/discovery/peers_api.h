#pragma once

#include <httplib.h>

#include <string>
#include <string_view>

namespace quorva {

class DiscoveryClient;
class Settings;

// "/api/peers": the current peer list; null when empty.
void handlePeers(const DiscoveryClient& discovery, httplib::Response& res);
// "/api/groups": the discovery server's group names (the default group always).
void handleGroups(const Settings& settings, httplib::Response& res);

// The rules a group name from the server must pass to be offered.
bool isOfferedGroupName(std::string_view name);
// Lexical cleaning as a Windows path ("/" and "\" separate).
std::string cleanWindowsPath(std::string_view path);

}  // namespace quorva
