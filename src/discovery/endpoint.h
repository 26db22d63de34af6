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

// What a send is aimed at: a device, and where it may be reached.
struct DialTarget {
    std::string address;     // dialled first; named in the log and the answers
    std::string deviceUUID;  // the device meant; empty: whoever answers at `address`
    std::string name;        // as the page names it
    // Further addresses of the same device, tried in order when one does
    // not answer as the device.
    std::vector<std::string> fallbacks;
    bool disputed = false;  // several addresses on the local network claim it

    // Whoever answers at `address`.
    static DialTarget at(std::string address) {
        DialTarget target;
        target.address = std::move(address);
        return target;
    }
};

// A send that names a device (`deviceId`) goes to that device wherever the
// merged list has it now, and a look-alike name cannot take it; when it is
// not listed, the page's endpoint is dialled, still expecting that device.
// A send that names none falls back to the name lookup above, and then
// expects the device listed under that name.
DialTarget resolveDialTarget(const std::vector<DiscoveredPeer>& peers, const std::string& publicIP,
                             const std::string& deviceId, const std::string& targetName, const std::string& endpoint);
DialTarget resolveDialTarget(const PeerDirectory& peers, const Addresses& addresses, const std::string& deviceId,
                             const std::string& targetName, const std::string& endpoint);

}  // namespace quorva
