#pragma once

#include <string>
#include <vector>

#include "discovery/discovered_peer.h"

namespace quorva {

class PeerDirectory;
class Addresses;

// The address to dial for `targetName`: the first listed client whose name
// or one of whose sub-client names equals it (its local address when it
// shares our public address), else `endpoint` unchanged.
std::string resolveTargetEndpoint(const std::vector<DiscoveredPeer>& peers, const std::string& publicIP,
                                  const std::string& targetName, const std::string& endpoint);
std::string resolveTargetEndpoint(const PeerDirectory& peers, const Addresses& addresses,
                                  const std::string& targetName, const std::string& endpoint);

}  // namespace quorva
