#include "discovery_server.h"

#include <ctime>

#include "core/http_server.h"
#include "core/json_writer.h"
#include "platform/socket.h"

namespace quorva {

DiscoveryServer::DiscoveryServer(Options options) : options_(std::move(options)) {
    server_.set_payload_max_length(64 * 1024);
    server_.Post("/register", [this](const httplib::Request& req, httplib::Response& res) {
        int status = registerPeer(req.body);
        if (status == 400) return answerText(res, 400, "Ungültige Registrierung");
        answerJson(res, status, status == 200 ? R"({"status":"ok"})" : R"({"status":"unreachable"})");
    });
    server_.Get("/peers", [this](const httplib::Request& req, httplib::Response& res) {
        answerJson(res, 200, peersJson(req.get_param_value("group_id")) + "\n");
    });
    server_.Get("/api/all_peers", [this](const httplib::Request&, httplib::Response& res) {
        answerJson(res, 200, allPeersJson() + "\n");
    });
}

bool DiscoveryServer::reachable(const std::string& ip, int port) const {
    auto result = platform::TcpConnection::connect(ip, port, options_.reachabilityLimit);
    return std::holds_alternative<std::unique_ptr<platform::TcpConnection>>(result);
}

int DiscoveryServer::registerPeer(std::string_view body) {
    auto decoded = decodeRegisterPayload(body);
    auto* payload = std::get_if<RegisterPayload>(&decoded);
    if (!payload || payload->GroupID.empty() || payload->Peer.ID.empty()) return 400;
    bool ok = reachable(payload->Peer.IP, payload->Peer.Port);
    DiscoveredPeer peer;
    peer.ID = payload->Peer.ID;
    peer.Name = payload->Peer.Name;
    peer.IP = payload->Peer.IP;
    peer.Port = payload->Peer.Port;
    peer.LastSeen = static_cast<std::int64_t>(std::time(nullptr));
    peer.Clients = payload->Peer.Clients;
    if (!payload->Peer.LocalIP.empty()) peer.LocalIP = payload->Peer.LocalIP;
    peer.IsBidirectional = ok;
    std::lock_guard lock(mutex_);
    // A client belongs to one group at a time.
    for (auto& [name, members] : groups_)
        if (name != payload->GroupID) members.erase(peer.ID);
    const std::string id = peer.ID;
    groups_[payload->GroupID][id] = Entry{std::move(peer), std::chrono::steady_clock::now()};
    return ok ? 200 : 412;
}

std::vector<DiscoveredPeer> DiscoveryServer::liveMembers(const std::map<std::string, Entry>& group,
                                                         std::chrono::steady_clock::time_point now) const {
    std::vector<DiscoveredPeer> out;
    for (const auto& [id, entry] : group)
        if (now - entry.seen <= options_.expiry) out.push_back(entry.peer);
    return out;
}

std::string DiscoveryServer::peersJson(const std::string& group) {
    std::lock_guard lock(mutex_);
    auto it = groups_.find(group);
    std::vector<DiscoveredPeer> members;
    if (it != groups_.end()) members = liveMembers(it->second, std::chrono::steady_clock::now());
    if (members.empty()) return "[]";
    return encodePeerList(members);
}

std::string DiscoveryServer::allPeersJson() {
    std::lock_guard lock(mutex_);
    auto now = std::chrono::steady_clock::now();
    JsonWriter w;
    w.beginObject();
    for (const auto& [name, members] : groups_) {
        auto live = liveMembers(members, now);
        if (live.empty()) continue;
        w.key(name).raw(encodePeerList(live));
    }
    w.endObject();
    return w.take();
}

int DiscoveryServer::start() {
    port_ = options_.port == 0 ? server_.bind_to_any_port(options_.host)
                               : (server_.bind_to_port(options_.host, options_.port) ? options_.port : 0);
    if (port_ <= 0) return port_ = 0;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the serving loop runs would be lost: wait for it.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return port_;
}

bool DiscoveryServer::run() {
    port_ = options_.port;
    return server_.listen(options_.host, options_.port);
}

void DiscoveryServer::stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace quorva
