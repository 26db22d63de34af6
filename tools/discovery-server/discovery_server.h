// The discovery server we ship: clients of a group register here and fetch
// the list of the group's other clients. State lives in memory only; a
// client that stops registering is forgotten once its registration expires.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "bounded_http_server.h"
#include "discovery/discovered_peer.h"
#include "reachability_checker.h"

namespace quorva {

class DiscoveryServer {
public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        std::string host = "0.0.0.0";
        int port = 8700;  // 0: the OS chooses
        std::chrono::seconds expiry{90};
        std::chrono::milliseconds reachabilityLimit{2000};
        // Serving: connections at a time, and how long a request may take to
        // arrive from its first byte to its last.
        std::size_t maxConnections = 256;
        std::chrono::milliseconds requestLimit{10000};
        // Reachability checks: dialled at a time, how long an address's
        // answer is kept, how many different addresses one source may have
        // dialled per minute, and the dialler (empty: a TCP connect).
        std::size_t checkWorkers = 4;
        std::chrono::seconds checkKeep{30};
        std::size_t checksPerSourcePerMinute = 32;
        ReachabilityChecker::Dialler dial;
        std::function<Clock::time_point()> clock;  // empty: the steady clock
    };

    explicit DiscoveryServer(Options options);
    ~DiscoveryServer() { stop(); }
    DiscoveryServer(const DiscoveryServer&) = delete;
    DiscoveryServer& operator=(const DiscoveryServer&) = delete;

    // Binds the port; the port bound, or 0 when it is taken or not allowed.
    int bind();
    // Serves the bound port on the calling thread until stopped.
    bool serve();
    // Binds and serves on a task of its own; the port bound, or 0.
    int start();
    void stop();
    int port() const { return port_; }

    // The handlers' logic, without HTTP. `source` is the address the
    // registration came from.
    int registerPeer(std::string_view body, const std::string& source = "");
    std::string peersJson(const std::string& group);
    std::string allPeersJson();
    // Clients held in memory, expired ones included until they are evicted.
    std::size_t clientCount();

private:
    struct Entry {
        DiscoveredPeer peer;
        Clock::time_point seen;
    };
    using Group = std::map<std::string, Entry>;  // id -> entry

    Clock::time_point now() const { return options_.clock ? options_.clock() : Clock::now(); }
    bool expired(const Entry& entry, Clock::time_point now) const { return now - entry.seen > options_.expiry; }
    void evictExpired(Clock::time_point now);

    Options options_;
    ReachabilityChecker checker_;
    BoundedHttpServer server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::map<std::string, Group> groups_;  // group -> its clients
};

}  // namespace quorva
