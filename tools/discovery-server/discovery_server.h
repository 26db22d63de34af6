// The discovery server we ship: clients of a group register here and fetch
// the list of the group's other clients. State lives in memory only.
#pragma once

#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "discovery/discovered_peer.h"

namespace quorva {

class DiscoveryServer {
public:
    struct Options {
        std::string host = "0.0.0.0";
        int port = 8700;  // 0: the OS chooses
        std::chrono::seconds expiry{90};
        std::chrono::milliseconds reachabilityLimit{2000};
    };

    explicit DiscoveryServer(Options options);
    ~DiscoveryServer() { stop(); }

    // Binds and serves on a task of its own; the port bound, or 0.
    int start();
    void stop();
    // Serves on the calling thread until stopped.
    bool run();
    int port() const { return port_; }

    // The handlers' logic, without HTTP.
    int registerPeer(std::string_view body);
    std::string peersJson(const std::string& group);
    std::string allPeersJson();

private:
    struct Entry {
        DiscoveredPeer peer;
        std::chrono::steady_clock::time_point seen;
    };
    std::vector<DiscoveredPeer> liveMembers(const std::map<std::string, Entry>& group,
                                            std::chrono::steady_clock::time_point now) const;
    bool reachable(const std::string& ip, int port) const;

    Options options_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::map<std::string, std::map<std::string, Entry>> groups_;  // group -> id -> entry
};

}  // namespace quorva
