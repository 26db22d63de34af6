#include "discovery/lan_peers.h"

#include <algorithm>

namespace quorva {
namespace {

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    return text;
}

bool sameShown(const LanAnnouncement& a, const LanAnnouncement& b) {
    return a.name == b.name && a.port == b.port && a.capabilities == b.capabilities && a.group == b.group;
}

bool isIpv6(const std::string& address) { return address.find(':') != std::string::npos; }

}  // namespace

LanPeers::Outcome LanPeers::hear(const LanAnnouncement& announcement, const std::string& address,
                                 Clock::time_point now, std::int64_t unixNow) {
    std::string key = lowerCase(announcement.deviceUUID);
    auto it = peers_.find(key);
    if (it != peers_.end() && now - it->second.lastHeard >= limits_.expiry) {
        peers_.erase(it);  // expired: whoever claims the UUID now may have it
        it = peers_.end();
    }
    if (it == peers_.end()) {
        if (peers_.size() >= limits_.maxPeers || heldBy(address) >= limits_.maxPerAddress) return Outcome::full;
        peers_.emplace(key, LanPeer{announcement, address, now, unixNow});
        return Outcome::added;
    }
    LanPeer& peer = it->second;
    bool same = sameShown(peer.heard, announcement);
    if (peer.address != address) {
        if (isIpv6(peer.address) == isIpv6(address)) return Outcome::spoofed;
        if (isIpv6(address)) return Outcome::otherFamily;
        // Heard over IPv6 so far: its IPv4 address is preferred.
        if (heldBy(address) >= limits_.maxPerAddress) return Outcome::full;
        peer.address = address;
        same = false;
    }
    peer.heard = announcement;
    peer.lastHeard = now;
    peer.lastSeen = unixNow;
    return same ? Outcome::refreshed : Outcome::changed;
}

std::vector<LanPeer> LanPeers::expire(Clock::time_point now) {
    std::vector<LanPeer> gone;
    for (auto it = peers_.begin(); it != peers_.end();) {
        if (now - it->second.lastHeard >= limits_.expiry) {
            gone.push_back(std::move(it->second));
            it = peers_.erase(it);
        } else {
            ++it;
        }
    }
    return gone;
}

const LanPeer* LanPeers::find(const std::string& deviceUUID) const {
    auto it = peers_.find(lowerCase(deviceUUID));
    return it == peers_.end() ? nullptr : &it->second;
}

std::vector<DiscoveredPeer> LanPeers::records() const {
    std::vector<DiscoveredPeer> out;
    out.reserve(peers_.size());
    for (const auto& [key, peer] : peers_) {
        DiscoveredPeer record;
        record.ID = peer.heard.deviceUUID;
        record.Name = peer.heard.name;
        record.IP = peer.address;
        record.Port = peer.heard.port;
        record.LastSeen = peer.lastSeen;
        record.LocalIP = peer.address;
        record.Via = "lan";
        record.LanCapabilities = peer.heard.capabilities;
        out.push_back(std::move(record));
    }
    return out;
}

std::size_t LanPeers::heldBy(const std::string& address) const {
    return static_cast<std::size_t>(
        std::count_if(peers_.begin(), peers_.end(), [&](const auto& entry) { return entry.second.address == address; }));
}

}  // namespace quorva
