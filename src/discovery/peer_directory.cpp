/*
 * Merges the two peer sources into a read-only shared snapshot. Either source replaces its own
 * list and then goes through remerge, which compares, swaps and announces. order_ is held from the
 * change to the end of publishing, while lock_ guards the fields and is released before any
 * subscriber runs, so a subscriber may call peers().
 */
#include "discovery/peer_directory.h"

#include <algorithm>

#include "core/broker.h"
#include "core/text.h"

namespace quorva {
namespace {

// Equal but for the time last seen: such a change is not worth announcing.
bool sameShown(const std::vector<DiscoveredPeer>& a, const std::vector<DiscoveredPeer>& b) {
    // The lambda takes copies so that it can blank the times. Order counts: the same peers in
    // another sequence are a change.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](DiscoveredPeer x, DiscoveredPeer y) {
        x.LastSeen = y.LastSeen = 0;
        return x == y;
    });
}

}  // namespace

std::vector<DiscoveredPeer> mergePeers(const std::vector<DiscoveredPeer>& server, const std::vector<DiscoveredPeer>& lan) {
    std::vector<DiscoveredPeer> out;
    out.reserve(server.size() + lan.size());
    std::vector<bool> used(lan.size(), false);
    for (DiscoveredPeer peer : server) {
        peer.Via = "server";
        for (std::size_t i = 0; i < lan.size(); ++i) {
            // A LAN record joins at most one server record, and a record without an ID joins none.
            if (used[i] || peer.ID.empty() || !equalFold(peer.ID, lan[i].ID)) continue;
            used[i] = true;
            // The address it was heard from on this network is the one to
            // dial; the server's stays as a fallback, so that a host that
            // announces the device's id first cannot take its place.
            std::vector<std::string> serverAt;
            // Must be built before IP and Port are overwritten below. The dialling order becomes
            // the LAN address, the LAN record's other addresses, the server's local address, then
            // its public one.
            if (peer.LocalIP && !peer.LocalIP->empty()) serverAt.push_back(*peer.LocalIP + ":" + std::to_string(peer.Port));
            serverAt.push_back(peer.IP + ":" + std::to_string(peer.Port));
            peer.OtherAddresses = lan[i].OtherAddresses;
            peer.OtherAddresses.insert(peer.OtherAddresses.end(), serverAt.begin(), serverAt.end());
            peer.Disputed = lan[i].Disputed;
            peer.IP = lan[i].IP;
            peer.Port = lan[i].Port;
            peer.LocalIP = lan[i].IP;
            peer.LastSeen = std::max(peer.LastSeen, lan[i].LastSeen);
            peer.Via = "both";
            peer.LanCapabilities = lan[i].LanCapabilities;
            break;
        }
        out.push_back(std::move(peer));
    }
    for (std::size_t i = 0; i < lan.size(); ++i)
        if (!used[i]) out.push_back(lan[i]);
    return out;
}

PeerDirectory::PeerDirectory(Broker& broker, DiscoveryClient& discovery) : broker_(broker), discovery_(discovery) {
    subscription_ = discovery_.listSubscribers().subscribe([this](const peersMsg& msg) { setServerPeers(msg.peers); });
}

PeerDirectory::~PeerDirectory() { discovery_.listSubscribers().unsubscribe(subscription_); }

void PeerDirectory::setServerPeers(const PeerList& server) {
    std::lock_guard order(order_);
    std::unique_lock lock(lock_);
    // A null list becomes an empty one, because remerge dereferences server_.
    server_ = server ? server : std::make_shared<const std::vector<DiscoveredPeer>>();
    // Every server poll reaches the dashboard, as before, with fresh times.
    remerge(lock, true);
}

void PeerDirectory::setLanPeers(std::vector<DiscoveredPeer> lan) {
    std::lock_guard order(order_);
    std::unique_lock lock(lock_);
    lan_ = std::move(lan);
    remerge(lock, false);
}

void PeerDirectory::remerge(std::unique_lock<std::shared_mutex>& lock, bool publishAnyway) {
    PeerList next = std::make_shared<const std::vector<DiscoveredPeer>>(mergePeers(*server_, lan_));
    // Compared before merged_ is replaced. If only times moved, a LAN update just swaps the
    // snapshot, while a server poll also publishes it, without the broadcast.
    bool changed = !sameShown(*merged_, *next);
    merged_ = next;
    lock.unlock();
    if (changed) broker_.Broadcast("peers_changed", "{}");
    if (changed || publishAnyway) listSubscribers_.publish(peersMsg{next});
}

PeerList PeerDirectory::peers() const {
    std::shared_lock lock(lock_);
    return merged_;
}

void PeerDirectory::withPeers(const std::function<void(const std::vector<DiscoveredPeer>&)>& read) const {
    // This reference keeps the snapshot alive while `read` runs without the lock, even if a merge
    // replaces it meanwhile.
    PeerList now = peers();
    read(*now);
}

}  // namespace quorva
