#include "peer/tcp_listener.h"

#include <system_error>

#include "core/activity_log.h"
#include "core/config.h"
#include "core/per_address.h"
#include "peer/inbound.h"
#include "peer/pending_transfers.h"
#include "core/limit_key.h"

namespace quorva {
namespace {

// Every address of both families ("::" takes IPv4 too, so a peer found at
// an IPv6 link-local address can connect); IPv4 alone where the machine
// has no IPv6.
using Listening = Result<std::shared_ptr<platform::TcpListener>, platform::SocketError>;

Listening listenOn(const std::string& host, int port) {
    auto opened = platform::TcpListener::listen(host, port);
    if (auto* error = std::get_if<platform::SocketError>(&opened)) return std::move(*error);
    return std::get<std::shared_ptr<platform::TcpListener>>(std::move(opened));
}

Listening listenEverywhere(int port) {
    auto opened = listenOn("::", port);
    return opened.ok() ? std::move(opened) : listenOn("0.0.0.0", port);
}

}  // namespace

void PeerListener::startTCPListener() {
    std::lock_guard lock(listenerLock_);
    if (stopping_) return;
    const auto port = services_.settings.read().Port;
    if (tcpListener_) {
        if (port == tcpListenerPort_) return;
        services_.log.writeLog("Stoppe alten TCP listener auf Port " + std::to_string(tcpListenerPort_) + "...",
                               LogCategory::system);
        tcpListener_->close();
    }
    const std::string address = "0.0.0.0:" + std::to_string(port);
    auto opened = port >= 0 && port <= 65535
                      ? listenEverywhere(static_cast<int>(port))
                      : Listening(platform::SocketError{platform::SocketError::Kind::other, "invalid port"});
    if (!opened.ok()) {
        services_.log.writeLog("TCP Listener Fehler auf " + address + ": " + opened.error().message +
                                   ". Suche alternativen Port...", LogCategory::warning);
        opened = listenEverywhere(0);
        if (!opened.ok()) {
            services_.log.writeLog("TCP Listener fataler Fehler auf 0.0.0.0:0: " + opened.error().message, LogCategory::error);
            return;
        }
    }
    tcpListener_ = opened.value();
    tcpListenerPort_ = tcpListener_->port();
    services_.settings.setPortIf(port, tcpListenerPort_);
    services_.log.writeLog("TCP Client listener aktiv auf 0.0.0.0:" + std::to_string(tcpListenerPort_), LogCategory::system);
    acceptTasks_.emplace_back([this, listener = tcpListener_] { acceptLoop(listener); });
}

bool PeerListener::active() {
    std::lock_guard lock(listenerLock_);
    return tcpListener_ != nullptr;
}

int PeerListener::port() {
    std::lock_guard lock(listenerLock_);
    return tcpListenerPort_;
}

// Ends only when the listener is closed on purpose. Any other failure (no
// descriptors left, say) is logged once per spell and retried after a pause,
// so the listener never dies while the status still calls it active.
void PeerListener::acceptLoop(std::shared_ptr<platform::TcpListener> listener) {
    bool failing = false;
    for (;;) {
        auto accepted = listener->accept();
        if (!accepted.ok()) {
            const platform::SocketError* error = &accepted.error();
            if (error->kind == platform::SocketError::Kind::closed) return;
            if (!failing)
                services_.log.writeLog("TCP Accept Fehler: " + error->message + ". Neuer Versuch...", LogCategory::error);
            failing = true;
            std::this_thread::sleep_for(acceptRetryPause);
            continue;
        }
        failing = false;
        if (!startServing(std::move(accepted.value()))) return;
    }
}

bool PeerListener::startServing(std::unique_ptr<platform::TcpConnection> conn) {
    const std::string remote = conn->remoteAddress();
    const std::string host = hostOfEndpoint(remote);
    const std::string key = limitKey(host);
    if (threads_.running() >= maxConnections) makeRoomFor(key);
    std::lock_guard lock(connectionsMutex_);
    if (stopping_) return false;
    auto* raw = conn.get();
    connections_.emplace(raw, Served{key, ++accepted_});
    // Shared, as a task must be copyable; the connection still goes with the
    // task when it is refused or finds no thread.
    auto served = threads_.run(
        key, [this, c = std::shared_ptr<platform::TcpConnection>(std::move(conn))] { serve(*c); },
        [&](AddressQuota::Refusal refusal) { logRefusal(refusal, host, remote); });
    if (!served) connections_.erase(raw);
    return true;
}

ConnectionThreads::Options PeerListener::threadOptions() {
    ConnectionThreads::Options o;
    o.perAddress = maxConnectionsPerAddress;
    o.total = maxConnections;
    // The task never ran, so the connection went with it.
    o.withoutThread = ConnectionThreads::WithoutThread::drop;
    o.noThread = [this](const std::system_error& e) {
        services_.log.writeLog(std::string("Kein Thread für neue TCP-Verbindung verfügbar (") + e.what() +
                                   "); Verbindung geschlossen", LogCategory::error);
    };
    return o;
}

// One line per address and minute, however many connections it tries.
void PeerListener::logRefusal(AddressQuota::Refusal refusal, const std::string& host, const std::string& remote) {
    if (refusal == AddressQuota::Refusal::address)
        services_.log.writeLog("Zu viele gleichzeitige TCP-Verbindungen von " + host + " (" +
                                   std::to_string(maxConnectionsPerAddress) +
                                   "); weitere Verbindungen von dort werden geschlossen", LogCategory::warning);
    else
        services_.log.writeLog("Zu viele gleichzeitige TCP-Verbindungen (" + std::to_string(maxConnections) +
                                   "); Verbindung von " + remote + " geschlossen", LogCategory::warning);
}

void PeerListener::makeRoomFor(const std::string& key) {
    {
        std::lock_guard lock(connectionsMutex_);
        std::map<std::string, std::size_t, std::less<>> held;
        for (const auto& [conn, s] : connections_)
            if (!s.closing) ++held[s.key];
        // Only an address that would still hold more than the newcomer's
        // gives way, so that equals never push each other out.
        const std::size_t newcomer = held[key] + 1;
        std::pair<platform::TcpConnection* const, Served>* oldest = nullptr;
        for (auto& entry : connections_) {
            const Served& s = entry.second;
            if (s.brought || s.closing || held[s.key] <= newcomer) continue;
            if (!oldest || s.order < oldest->second.order) oldest = &entry;
        }
        if (!oldest) return;
        oldest->second.closing = true;
        oldest->first->shutdown();
    }
    (void)threads_.waitForRoom(roomWait);
}

void PeerListener::broughtPacket(platform::TcpConnection* conn) {
    std::lock_guard lock(connectionsMutex_);
    if (auto it = connections_.find(conn); it != connections_.end()) it->second.brought = true;
}

void PeerListener::serve(platform::TcpConnection& conn) {
    handleIncomingTCPConnection(services_, conn, [this, c = &conn] { broughtPacket(c); });
    std::lock_guard lock(connectionsMutex_);
    connections_.erase(&conn);
}

void PeerListener::stop() {
    {
        std::lock_guard lock(listenerLock_);
        {
            std::lock_guard connLock(connectionsMutex_);
            stopping_ = true;
        }
        if (tcpListener_) tcpListener_->close();
    }
    for (auto& task : acceptTasks_)
        if (task.joinable()) task.join();
    acceptTasks_.clear();
    // Reads fail at once after the shutdown; transfers that wait for a
    // decision are declined (again, for any that started meanwhile).
    {
        std::lock_guard lock(connectionsMutex_);
        for (auto& entry : connections_) entry.first->shutdown();
    }
    do services_.pending.declineAll();
    while (!threads_.waitIdleFor(std::chrono::milliseconds(50)));
}

}  // namespace quorva
