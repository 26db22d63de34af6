/*
 * Keeps the table of clients heard on the local network, one record per device id, and settles
 * what happens when several addresses claim the same id. The first claimant is listed and later
 * ones of the same address family wait as its rivals; when the listed one falls silent, a rival
 * moves up. hear enters announcements, expire removes silent clients, and records turns the table
 * into directory entries. Limits on clients, rivals and entries per source key bound the memory
 * that senders can take up. There is no lock here, so calls must not overlap.
 */
#include "discovery/lan_peers.h"

#include <algorithm>

#include "core/limit_key.h"

namespace quorva {
namespace {

// Makes the table key, so that ids differing only in letter case meet in one record. Only ASCII
// letters change, whatever the locale.
std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    return text;
}

// Decides between refreshed and changed. The device id is left out, because both sides were
// already matched by it.
bool sameShown(const LanAnnouncement& a, const LanAnnouncement& b) {
    return a.name == b.name && a.port == b.port && a.capabilities == b.capabilities && a.group == b.group;
}

bool isIpv6(const std::string& address) { return address.find(':') != std::string::npos; }

}  // namespace

std::string endpointText(const std::string& address, std::uint16_t port) { return address + ":" + std::to_string(port); }

// Returns false when nobody is left to list, and then the caller must remove the record. Silent
// rivals go first, so whoever moves up is still within the expiry.
bool LanPeers::dropSilent(LanPeer& peer, Clock::time_point now) const {
    auto silent = [&](const LanClaim& c) { return now - c.lastHeard >= limits_.expiry; };
    peer.rivals.erase(std::remove_if(peer.rivals.begin(), peer.rivals.end(), silent), peer.rivals.end());
    if (!silent(peer)) return true;
    if (peer.rivals.empty()) return false;
    // The listed claimant fell silent: the rival heard last takes its place.
    auto next = std::max_element(peer.rivals.begin(), peer.rivals.end(),
                                 [](const LanClaim& a, const LanClaim& b) { return a.lastHeard < b.lastHeard; });
    // Assigns only the claim part of the record and leaves the list of rivals alone. The copy has
    // to come before the erase, which invalidates the iterator.
    static_cast<LanClaim&>(peer) = *next;
    peer.rivals.erase(next);
    return true;
}

LanPeers::Outcome LanPeers::hearRival(LanPeer& peer, const LanAnnouncement& announcement, const std::string& address,
                                      Clock::time_point now, std::int64_t unixNow) {
    for (auto& rival : peer.rivals) {
        if (rival.address != address) continue;
        bool same = sameShown(rival.heard, announcement);
        rival = {announcement, address, now, unixNow};
        return same ? Outcome::rivalRefreshed : Outcome::changed;
    }
    // A rival takes up a place of its source just as a listed client does, so claiming many
    // foreign ids does not get round the limit per address.
    if (peer.rivals.size() >= limits_.maxRivals || heldBy(address) >= limits_.maxPerAddress) return Outcome::full;
    peer.rivals.push_back({announcement, address, now, unixNow});
    return Outcome::disputed;
}

LanPeers::Outcome LanPeers::hear(const LanAnnouncement& announcement, const std::string& address,
                                 Clock::time_point now, std::int64_t unixNow) {
    std::string key = lowerCase(announcement.deviceUUID);
    auto it = peers_.find(key);
    // Expiry is applied here as well, so the result does not depend on when expire last ran. If a
    // rival moved up, the comparisons below already run against the new claimant.
    if (it != peers_.end() && !dropSilent(it->second, now)) {
        peers_.erase(it);  // expired: whoever claims the UUID now may have it
        it = peers_.end();
    }
    if (it == peers_.end()) {
        // Checked before makeRoom, so a source that has used up its own share cannot push out
        // another's entry.
        if (heldBy(address) >= limits_.maxPerAddress) return Outcome::full;
        if (peers_.size() >= limits_.maxPeers && !makeRoom(address)) return Outcome::full;
        LanPeer peer;
        static_cast<LanClaim&>(peer) = {announcement, address, now, unixNow};
        peers_.emplace(key, std::move(peer));
        return Outcome::added;
    }
    LanPeer& peer = it->second;
    bool same = sameShown(peer.heard, announcement);
    if (peer.address != address) {
        // Two addresses of the same family are a conflict, while one IPv4 and one IPv6 address are
        // taken as the same client heard twice.
        if (isIpv6(peer.address) == isIpv6(address)) return hearRival(peer, announcement, address, now, unixNow);
        // Returns without renewing any time: a client listed under IPv4 expires if only its IPv6
        // announcements still arrive.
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

std::vector<LanPeer> LanPeers::expire(Clock::time_point now, bool* rivalsChanged) {
    std::vector<LanPeer> gone;
    for (auto it = peers_.begin(); it != peers_.end();) {
        // Comparing the count before and after is enough, since dropSilent shortens the list both
        // when a rival expires and when one moves up.
        std::size_t rivals = it->second.rivals.size();
        if (!dropSilent(it->second, now)) {
            gone.push_back(std::move(it->second));
            it = peers_.erase(it);
        } else {
            // A rival that fell silent or took the listed place changes the list.
            if (rivalsChanged && it->second.rivals.size() != rivals) *rivalsChanged = true;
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
        // Both address fields hold the same value, so the record leads to the LAN address whether
        // or not it equals our public one.
        record.LocalIP = peer.address;
        record.Via = "lan";
        record.LanCapabilities = peer.heard.capabilities;
        record.Disputed = !peer.rivals.empty();
        for (const auto& rival : peer.rivals) record.OtherAddresses.push_back(endpointText(rival.address, rival.heard.port));
        out.push_back(std::move(record));
    }
    return out;
}

// Makes a place in a full table by removing a client of the source that holds the most, and only
// if that source holds more than the newcomer's would after joining. If the newcomer's source has
// 1 entry it would have 2: a source with 2 is spared, and of two sources with 3 the client silent
// longest goes. When every source holds a single entry, nobody is removed and the newcomer is
// turned away.
bool LanPeers::makeRoom(const std::string& address) {
    std::map<std::string, std::size_t> held;
    for (const auto& [key, peer] : peers_) {
        ++held[limitKey(peer.address)];
        for (const auto& rival : peer.rivals) ++held[limitKey(rival.address)];
    }
    const std::size_t newcomer = held[limitKey(address)] + 1;
    auto victim = peers_.end();
    std::size_t victimHeld = newcomer;
    for (auto it = peers_.begin(); it != peers_.end(); ++it) {
        // A disputed client stays: its rivals depend on the record.
        if (!it->second.rivals.empty()) continue;
        std::size_t h = held[limitKey(it->second.address)];
        // The first condition finds a larger holder; the second breaks ties among equally large
        // ones in favour of the client heard more recently.
        if (h > victimHeld || (h == victimHeld && victim != peers_.end() && h > newcomer &&
                               it->second.lastHeard < victim->second.lastHeard)) {
            victim = it;
            victimHeld = h;
        }
    }
    if (victim == peers_.end()) return false;
    peers_.erase(victim);
    return true;
}

// Counts by limitKey, not by the literal address, so addresses that share a key share one
// allowance. Listed places and rival places count alike.
std::size_t LanPeers::heldBy(const std::string& address) const {
    const std::string mine = limitKey(address);
    std::size_t held = 0;
    for (const auto& [key, peer] : peers_) {
        held += limitKey(peer.address) == mine;
        for (const auto& rival : peer.rivals) held += limitKey(rival.address) == mine;
    }
    return held;
}

}  // namespace quorva
