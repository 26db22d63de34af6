// The one peer list the page, the dashboard and sending use: the discovery
// server's clients and the clients heard on the local network, merged by
// device UUID. A client seen both ways is listed once, at its local
// address. Every change of what the list shows raises "peers_changed" at
// once and hands the new list to the list's subscribers.
#pragma once

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "core/subscribers.h"
#include "discovery/discovery_client.h"

namespace quorva {

class Broker;

// Server records marked "server" (or "both" when heard on the LAN too, then
// with the LAN address and port), followed by the LAN-only ones.
std::vector<DiscoveredPeer> mergePeers(const std::vector<DiscoveredPeer>& server, const std::vector<DiscoveredPeer>& lan);

class PeerDirectory {
public:
    // Follows the discovery client's list from now on.
    PeerDirectory(Broker& broker, DiscoveryClient& discovery);
    ~PeerDirectory();
    PeerDirectory(const PeerDirectory&) = delete;
    PeerDirectory& operator=(const PeerDirectory&) = delete;

    // The LAN clients now (their times may have moved on alone).
    void setLanPeers(std::vector<DiscoveredPeer> lan);

    PeerList peers() const;
    void withPeers(const std::function<void(const std::vector<DiscoveredPeer>&)>& read) const;
    Subscribers<peersMsg>& listSubscribers() { return listSubscribers_; }

private:
    void setServerPeers(const PeerList& server);
    // Merges anew; announces the list when more than the times changed.
    // Called under order_, so lists reach the subscribers in their order.
    void remerge(std::unique_lock<std::shared_mutex>& lock, bool publishAnyway);

    Broker& broker_;
    DiscoveryClient& discovery_;
    Subscribers<peersMsg>::Id subscription_;
    std::mutex order_;
    mutable std::shared_mutex lock_;
    PeerList server_ = std::make_shared<const std::vector<DiscoveredPeer>>();
    std::vector<DiscoveredPeer> lan_;
    PeerList merged_ = std::make_shared<const std::vector<DiscoveredPeer>>();
    Subscribers<peersMsg> listSubscribers_;
};

}  // namespace quorva
