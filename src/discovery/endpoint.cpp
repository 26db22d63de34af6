#include "discovery/endpoint.h"

#include <algorithm>

#include "core/identity.h"
#include "discovery/peer_directory.h"

namespace quorva {

std::string resolveTargetEndpoint(const std::vector<DiscoveredPeer>& peers, const std::string& publicIP,
                                  const std::string& targetName, const std::string& endpoint) {
    for (const auto& peer : peers) {
        bool named = peer.Name == targetName ||
                     (peer.Clients && std::find(peer.Clients->begin(), peer.Clients->end(), targetName) !=
                                          peer.Clients->end());
        if (!named) continue;
        const std::string& ip = peer.IP == publicIP && peer.LocalIP && !peer.LocalIP->empty() ? *peer.LocalIP : peer.IP;
        return ip + ":" + std::to_string(peer.Port);
    }
    return endpoint;
}

std::string resolveTargetEndpoint(const PeerDirectory& peers, const Addresses& addresses,
                                  const std::string& targetName, const std::string& endpoint) {
    return resolveTargetEndpoint(*peers.peers(), addresses.publicIP(), targetName, endpoint);
}

}  // namespace quorva
