// Finding clients on the local network without a discovery server: this
// client multicasts an announcement at start, after every settings change
// and every 10 s, asks everyone once at start to announce themselves, and
// answers such questions (to the group, at most once a second). What it
// hears goes through LanIntake into a LanPeers table, whose records join the
// peer directory. Nothing heard ever makes it send anything but its own
// announcement to the group. One thread owns the socket and the table.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "discovery/lan_intake.h"
#include "discovery/lan_peers.h"
#include "platform/multicast_socket.h"

namespace quorva {

class ActivityLog;
class PeerDirectory;
class Settings;

struct LanDiscoveryOptions {
    std::string groupAddress = lanGroupAddress;
    std::string groupAddress6 = lanGroupAddress6;  // empty: IPv4 only
    int port = lanDiscoveryPort;  // 0: the OS chooses (tests that must hear nobody else)
    bool loopbackOnly = false;    // tests on one machine stay on loopback
    std::chrono::milliseconds announceInterval{10000};
    // Answers to queries, at most one per this pause.
    std::chrono::milliseconds answerPause{1000};
    LanPeerLimits peers;  // the expiry (30 s) and the table's bounds
    LanIntakeLimits intake;
};

struct LanServices {
    Settings& settings;
    ActivityLog& log;
    PeerDirectory& directory;
    const std::string& deviceUUID;
    LanDiscoveryOptions options;
    // Whether this program has a usable device key now (then it offers TLS).
    std::function<bool()> hasIdentity;
};

class LanDiscovery {
public:
    explicit LanDiscovery(LanServices services);
    ~LanDiscovery() { stop(); }
    LanDiscovery(const LanDiscovery&) = delete;
    LanDiscovery& operator=(const LanDiscovery&) = delete;

    void start();
    void stop();
    // The settings changed: announce anew, or start or stop listening when
    // LocalDiscovery was switched.
    void settingsChanged();

    // Whether the last announcement went out on at least one interface.
    bool active() const { return active_; }
    // The port the socket is bound to; 0 while it is closed.
    int port() const { return port_; }

private:
    struct Shown;
    void run();
    bool openSocket();
    void followInterfaces();
    void closeSocket();
    std::string describeJoined() const;
    void announce(LanAnnouncement::Kind kind);
    void receiveOne(const std::string& group);
    void publish();
    bool stopping();
    void pause(std::chrono::milliseconds limit);

    LanServices services_;
    LanPeers peers_;
    LanIntake intake_;
    std::unique_ptr<platform::MulticastSocket> socket_;
    bool failureLogged_ = false;
    bool answerDue_ = false;
    std::chrono::steady_clock::time_point lastSent_{};
    std::chrono::steady_clock::time_point nextAnnounce_{};
    std::atomic<bool> active_{false};
    std::atomic<int> port_{0};
    std::atomic<bool> changed_{false};

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread loop_;
};

}  // namespace quorva
