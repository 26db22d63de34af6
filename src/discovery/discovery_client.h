// Registration with the discovery server and the group's peer list: one poll
// registers this client and fetches the list; a loop repeats it every 30 s.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/subscribers.h"
#include "discovery/discovered_peer.h"
#include "discovery/live_list.h"

namespace quorva {

class ActivityLog;
class Addresses;
class Broker;
class Settings;

// The message that carries a new peer list to the dashboard.
struct peersMsg {
    PeerList peers;
};

struct DiscoveryServices {
    Settings& settings;
    Addresses& addresses;
    ActivityLog& log;
    Broker& broker;
    const std::string& deviceUUID;
    std::string publicIPLookupURL;
    // Replaces the interface address (tests keep engines on loopback).
    std::optional<std::string> localIPOverride;
};

class DiscoveryClient {
public:
    explicit DiscoveryClient(DiscoveryServices services) : services_(std::move(services)) {}
    ~DiscoveryClient() { stop(); }
    DiscoveryClient(const DiscoveryClient&) = delete;
    DiscoveryClient& operator=(const DiscoveryClient&) = delete;

    void pollDiscoveryServer();
    // Starts runDiscoveryLoop on a task of its own: poll, pause, poll again.
    void startLoop(std::chrono::milliseconds pause = std::chrono::seconds(30));
    // A single poll on a task of its own (the settings API, a 412 answer).
    void startPollTask();
    // Ends the loop and waits for every poll task.
    void stop();

    PeerList discoveredPeers() const;
    bool discoveryRegistered() const;
    bool registerWithLocalIP() const;
    // The settings API makes the next registration try the public address.
    void clearRegisterWithLocalIP();

    // Runs `read` on the list under peersLock (the peers API encodes there).
    void withPeers(const std::function<void(const std::vector<DiscoveredPeer>&)>& read) const;

    // Every new list is also handed to these (the dashboard), outside locks.
    Subscribers<peersMsg>& listSubscribers() { return listSubscribers_; }

private:
    bool registerSelf(const std::string& url, const RegisterPayload& payload);
    // "status_changed": the registration or an address of this machine changed.
    void announceStatus(bool registered);
    void setRegistered(bool registered);
    void fetchPeers(const std::string& url);
    // Decodes a list answer and makes it the peer list; false (logged) when
    // it cannot be read, false too when a list of a later ticket has been
    // taken already. A poll's ticket is drawn when its request is sent, a
    // live list's when its answer arrives (it is made when the list
    // changes): so a poll's answer that was on its way while a live answer
    // came never puts the older list back.
    bool acceptList(const std::string& body, std::uint64_t ticket);

    DiscoveryServices services_;
    mutable std::shared_mutex peersLock_;
    PeerList discoveredPeers_ = std::make_shared<const std::vector<DiscoveredPeer>>();
    mutable std::shared_mutex statusLock_;
    bool discoveryRegistered_ = false;
    bool registerWithLocalIP_ = false;

    std::mutex tasksMutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread loop_;
    int activePolls_ = 0;
    Subscribers<peersMsg> listSubscribers_;
    std::atomic<std::uint64_t> listTickets_{0};
    std::mutex accepting_;            // a list is taken and handed on whole
    std::uint64_t acceptedTicket_ = 0;
    // Between polls, where the server offers it: a request that returns when
    // the list changes. Stopped first, as it calls acceptList.
    LiveList liveList_{[this](const std::string& body) { acceptList(body, ++listTickets_); }};
};

}  // namespace quorva
