// The records exchanged with the discovery server.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace quorva {

struct RegisterPeerInfo {
    std::string ID;
    std::string Name;
    std::string IP;
    std::uint16_t Port = 0;
    std::vector<std::string> Clients;
    std::string LocalIP;
};

struct RegisterPayload {
    std::string GroupID;
    RegisterPeerInfo Peer;
};

struct DiscoveredPeer {
    std::string ID;
    std::string Name;
    std::string IP;
    std::uint16_t Port = 0;
    std::int64_t LastSeen = 0;
    std::optional<std::vector<std::string>> Clients;  // nullopt: missing or null
    std::optional<std::string> LocalIP;
    bool IsBidirectional = false;
    // Where the client was seen: "lan", "server" or "both"; empty in the
    // server's own records (and then not written).
    std::string Via;
    // What its local-network announcement offered; nullopt when it was not
    // heard there. Not part of the records written.
    std::optional<std::vector<std::string>> LanCapabilities;
    // More than one address on the local network claims this UUID; only
    // the one that proves the device's key is sent to. Written as
    // "disputed": true when so.
    bool Disputed = false;
    // Further addresses ("host:port") the device may be reached at: other
    // claimants on the local network, then the discovery server's address
    // when the local network gave another. Not part of the records written.
    std::vector<std::string> OtherAddresses;

    bool operator==(const DiscoveredPeer&) const = default;
};

using PeerList = std::shared_ptr<const std::vector<DiscoveredPeer>>;

std::string encodeRegisterPayload(const RegisterPayload& payload);
Result<RegisterPayload> decodeRegisterPayload(std::string_view json);

// The server's list: one JSON array (null reads as empty); keys matched
// exactly, else without regard to letter case; a value of the wrong kind
// makes the answer unreadable.
Result<std::vector<DiscoveredPeer>> decodePeerList(std::string_view json);
// The list as the peers API writes it: null when empty.
std::string encodePeerList(const std::vector<DiscoveredPeer>& peers);
void appendPeerJson(std::string& out, const DiscoveredPeer& peer);

}  // namespace quorva
