/*
 * Turns the device id or name given for a send into the address to dial, working over a list of
 * discovered peers. Each lookup walks the list in order and stops at the first match; addressOf
 * then chooses between the peer's local and public address, and targetOf adds the expected device
 * and the spare addresses. The overloads that take a directory fetch the current list and our
 * public address and pass both on. Results hold their own copies, so they outlive the list they
 * came from.
 */
#include "discovery/endpoint.h"

#include <algorithm>

#include "core/identity.h"
#include "core/text.h"
#include "discovery/peer_directory.h"

namespace quorva {
namespace {

// Names must match exactly, letter case included, while device ids are compared without regard to
// case. A peer without a sub-client list can match by its own name alone.
bool named(const DiscoveredPeer& peer, const std::string& targetName) {
    return peer.Name == targetName ||
           (peer.Clients && std::find(peer.Clients->begin(), peer.Clients->end(), targetName) != peer.Clients->end());
}

std::string addressOf(const DiscoveredPeer& peer, const std::string& publicIP) {
    const std::string& ip = peer.IP == publicIP && peer.LocalIP && !peer.LocalIP->empty() ? *peer.LocalIP : peer.IP;
    return ip + ":" + std::to_string(peer.Port);
}

DialTarget targetOf(const DiscoveredPeer& peer, const std::string& publicIP, const std::string& name) {
    DialTarget target{addressOf(peer, publicIP), isDeviceUUID(peer.ID) ? peer.ID : "", name, {}, peer.Disputed};
    // The other addresses may repeat the primary one or each other. With primary A and others A,
    // B, B, C the fallbacks become B, C, so no address is dialled twice.
    for (const auto& other : peer.OtherAddresses)
        if (other != target.address && std::find(target.fallbacks.begin(), target.fallbacks.end(), other) ==
                                           target.fallbacks.end())
            target.fallbacks.push_back(other);
    return target;
}

}  // namespace

std::string resolveTargetEndpoint(const std::vector<DiscoveredPeer>& peers, const std::string& publicIP,
                                  const std::string& targetName, const std::string& endpoint) {
    for (const auto& peer : peers)
        if (named(peer, targetName)) return addressOf(peer, publicIP);
    return endpoint;
}

std::string resolveTargetEndpoint(const PeerDirectory& peers, const Addresses& addresses,
                                  const std::string& targetName, const std::string& endpoint) {
    return resolveTargetEndpoint(*peers.peers(), addresses.publicIP(), targetName, endpoint);
}

DialTarget resolveDialTarget(const std::vector<DiscoveredPeer>& peers, const std::string& publicIP,
                             const std::string& deviceId, const std::string& targetName, const std::string& endpoint) {
    if (!deviceId.empty()) {
        for (const auto& peer : peers)
            if (equalFold(peer.ID, deviceId)) return targetOf(peer, publicIP, targetName);
        // Returning here keeps the name loop below out of reach once an id was given.
        return DialTarget{endpoint, deviceId, targetName, {}, false};
    }
    for (const auto& peer : peers)
        if (named(peer, targetName)) return targetOf(peer, publicIP, targetName);
    return DialTarget{endpoint, "", targetName, {}, false};
}

DialTarget resolveDialTarget(const PeerDirectory& peers, const Addresses& addresses, const std::string& deviceId,
                             const std::string& targetName, const std::string& endpoint) {
    return resolveDialTarget(*peers.peers(), addresses.publicIP(), deviceId, targetName, endpoint);
}

}  // namespace quorva
