// The TCP listener for peer packets: opens the configured port (or one the
// OS chooses), restarts when the port changes, and serves every accepted
// connection on a task of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/connection_threads.h"
#include "core/per_address.h"
#include "peer/peer_services.h"
#include "platform/socket.h"

namespace quorva {

class PeerListener {
public:
    explicit PeerListener(PeerServices& services) : services_(services), threads_(threadOptions()) {}
    ~PeerListener() { stop(); }
    PeerListener(const PeerListener&) = delete;
    PeerListener& operator=(const PeerListener&) = delete;

    // Opens, keeps or replaces the listener; failures are only logged.
    void startTCPListener();

    // Whether a listener is open, and its port.
    bool active();
    int port();
    // Closes the listener, ends every connection task and waits for them.
    void stop();

private:
    void acceptLoop(std::shared_ptr<platform::TcpListener> listener);
    // Hands the connection to a task of its own; false once stopping.
    bool startServing(std::unique_ptr<platform::TcpConnection> conn);
    void serve(platform::TcpConnection& conn);
    ConnectionThreads::Options threadOptions();
    void logRefusal(AddressQuota::Refusal refusal, const std::string& host, const std::string& remote);
    // When every slot is taken, closes the oldest connection that has not
    // brought a whole packet yet, from an address holding more connections
    // than `key` would; waits a moment for its slot to come free.
    void makeRoomFor(const std::string& key);
    void broughtPacket(platform::TcpConnection* conn);

    // Accepted connections beyond this many at once are closed at once, and
    // beyond the first of these from one address, so that no host can lock
    // the others out.
    static constexpr std::size_t maxConnections = 128;
    static constexpr std::size_t maxConnectionsPerAddress = 16;
    // After a failed accept the loop waits this long before it tries again.
    static constexpr auto acceptRetryPause = std::chrono::milliseconds(100);
    // How long a newcomer waits for the slot of a connection closed for it.
    static constexpr auto roomWait = std::chrono::milliseconds(1000);

    PeerServices& services_;
    std::mutex listenerLock_;
    std::shared_ptr<platform::TcpListener> tcpListener_;
    int tcpListenerPort_ = 0;
    std::vector<std::thread> acceptTasks_;

    // Those being served, to be shut down on stop() or to make room.
    struct Served {
        std::string key;  // the limit key of its address
        std::uint64_t order;  // when it came, counted
        bool brought = false;  // a whole packet has come: never closed to make room
        bool closing = false;  // already closed to make room
    };
    std::mutex connectionsMutex_;
    std::map<platform::TcpConnection*, Served> connections_;
    std::uint64_t accepted_ = 0;
    bool stopping_ = false;
    ConnectionThreads threads_;
};

}  // namespace quorva
