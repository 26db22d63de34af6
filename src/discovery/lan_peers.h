// The clients heard on the local network, by device UUID. A client stays
// listed while it keeps announcing itself; its address is where its
// datagrams come from, and only that address may refresh or change it
// until it has expired. A machine on both IPv4 and IPv6 is heard twice:
// it keeps one record, at its IPv4 address when it has one (an IPv6 record
// gives way to IPv4; IPv6 datagrams of a client listed over IPv4 are
// passed over). A UUID claimed from another address of the same family is
// disputed: the first claimant stays listed and the others are kept beside
// it as rivals (a few), so that a host that announces a device's id first
// cannot shut the device out; the sender dials each until one proves the
// device's key. When the listed one falls silent, a rival takes its place.
// The table is bounded per address (an IPv6 /64 counts as one) and in all;
// when it is full, a newcomer from an address that holds few takes the place
// of the least recently heard client of the address that holds the most,
// so forged datagrams from a few addresses cannot keep a real machine out.
// Owned by one thread (the LAN discovery loop); not thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "discovery/discovered_peer.h"
#include "discovery/lan_announcement.h"

namespace quorva {

struct LanPeerLimits {
    // A client not heard for this long leaves the list.
    std::chrono::milliseconds expiry{30000};
    std::size_t maxPeers = 256;
    // A machine announces one client (a few when several programs run on
    // it); one address cannot fill the table.
    std::size_t maxPerAddress = 4;
    // Rivals kept beside a disputed client.
    std::size_t maxRivals = 3;
};

struct LanClaim {
    LanAnnouncement heard;
    std::string address;
    std::chrono::steady_clock::time_point lastHeard;
    std::int64_t lastSeen = 0;  // Unix seconds, for the peer record
};

struct LanPeer : LanClaim {
    std::vector<LanClaim> rivals;  // other addresses claiming the same UUID
};

class LanPeers {
public:
    using Clock = std::chrono::steady_clock;
    enum class Outcome {
        added,      // a new client
        changed,    // a listed client with another name, port or capabilities
        refreshed,  // nothing to show but the time
        disputed,   // another address of the same family claims a listed UUID: kept as a rival
        rivalRefreshed,  // a known rival again
        otherFamily,  // a client listed over IPv4 heard over IPv6: nothing changes
        full,       // no room for a new client (per address or in all)
    };

    explicit LanPeers(LanPeerLimits limits = {}) : limits_(limits) {}

    Outcome hear(const LanAnnouncement& announcement, const std::string& address, Clock::time_point now,
                 std::int64_t unixNow);
    // Removes the clients not heard within the expiry and returns them;
    // drops silent rivals (then sets `rivalsChanged`).
    std::vector<LanPeer> expire(Clock::time_point now, bool* rivalsChanged = nullptr);
    void clear() { peers_.clear(); }

    std::size_t size() const { return peers_.size(); }
    const LanPeer* find(const std::string& deviceUUID) const;
    // The list as peer records (via "lan"), in UUID order.
    std::vector<DiscoveredPeer> records() const;

private:
    std::size_t heldBy(const std::string& address) const;
    // Frees a place for a newcomer from `address`; false when no address
    // holds more than it would.
    bool makeRoom(const std::string& address);
    Outcome hearRival(LanPeer& peer, const LanAnnouncement& announcement, const std::string& address,
                      Clock::time_point now, std::int64_t unixNow);
    // Drops silent rivals; false when the listed claim and all rivals are silent.
    bool dropSilent(LanPeer& peer, Clock::time_point now) const;

    LanPeerLimits limits_;
    std::map<std::string, LanPeer> peers_;  // by lower-case UUID
};

}  // namespace quorva
