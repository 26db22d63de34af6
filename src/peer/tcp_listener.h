// The TCP listener for peer packets: opens the configured port (or one the
// OS chooses), restarts when the port changes, and serves every accepted
// connection on a task of its own.
#pragma once

#include <memory>
#include <mutex>
#include <set>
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

    // For the status snapshot, which takes listenerLock first.
    std::mutex& listenerLock() { return listenerLock_; }
    // Both read under listenerLock by the caller.
    bool lockedActive() const { return tcpListener_ != nullptr; }
    int lockedPort() const { return tcpListenerPort_; }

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

    // Accepted connections beyond this many at once are closed at once, and
    // beyond the first of these from one address, so that no host can lock
    // the others out.
    static constexpr std::size_t maxConnections = 128;
    static constexpr std::size_t maxConnectionsPerAddress = 16;
    // After a failed accept the loop waits this long before it tries again.
    static constexpr auto acceptRetryPause = std::chrono::milliseconds(100);

    PeerServices& services_;
    std::mutex listenerLock_;
    std::shared_ptr<platform::TcpListener> tcpListener_;
    int tcpListenerPort_ = 0;
    std::vector<std::thread> acceptTasks_;

    // Those being served, to be shut down on stop().
    std::mutex connectionsMutex_;
    std::set<platform::TcpConnection*> connections_;
    bool stopping_ = false;
    ConnectionThreads threads_;
};

}  // namespace quorva
