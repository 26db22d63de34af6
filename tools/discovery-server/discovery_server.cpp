#include "discovery_server.h"

#include <ctime>
#include <iterator>

#include "core/http_server.h"
#include "core/json_writer.h"

namespace quorva {
namespace {

ReachabilityChecker::Options checkerOptions(const DiscoveryServer::Options& o) {
    ReachabilityChecker::Options c;
    c.limit = o.reachabilityLimit;
    c.workers = o.checkWorkers;
    c.keepResult = o.checkKeep;
    c.addressesPerSourcePerMinute = o.checksPerSourcePerMinute;
    c.dial = o.dial;
    c.clock = o.clock;
    return c;
}

}  // namespace

DiscoveryServer::DiscoveryServer(Options options)
    : options_(std::move(options)),
      checker_(checkerOptions(options_)),
      server_(BoundedHttpServer::Limits{options_.maxConnections, options_.requestLimit, 128}) {
    server_.set_payload_max_length(64 * 1024);
    server_.Post("/register", [this](const httplib::Request& req, httplib::Response& res) {
        int status = registerPeer(req.body, req.remote_addr);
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

int DiscoveryServer::registerPeer(std::string_view body, const std::string& source) {
    auto payload = decodeRegisterPayload(body);
    if (!payload.ok() || payload->GroupID.empty() || payload->Peer.ID.empty()) return 400;
    bool ok = checker_.check(source, payload->Peer.IP, payload->Peer.Port);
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
    const auto t = now();
    evictExpired(t);
    // A client belongs to one group at a time.
    for (auto it = groups_.begin(); it != groups_.end();) {
        if (it->first != payload->GroupID) it->second.erase(peer.ID);
        it = it->second.empty() ? groups_.erase(it) : std::next(it);
    }
    const std::string id = peer.ID;
    groups_[payload->GroupID][id] = Entry{std::move(peer), t};
    return ok ? 200 : 412;
}

void DiscoveryServer::evictExpired(Clock::time_point t) {
    for (auto it = groups_.begin(); it != groups_.end();) {
        std::erase_if(it->second, [&](const auto& member) { return expired(member.second, t); });
        it = it->second.empty() ? groups_.erase(it) : std::next(it);
    }
}

std::size_t DiscoveryServer::clientCount() {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [name, members] : groups_) n += members.size();
    return n;
}

std::string DiscoveryServer::peersJson(const std::string& group) {
    std::lock_guard lock(mutex_);
    evictExpired(now());
    auto it = groups_.find(group);
    if (it == groups_.end() || it->second.empty()) return "[]";
    std::vector<DiscoveredPeer> members;
    for (const auto& [id, entry] : it->second) members.push_back(entry.peer);
    return encodePeerList(members);
}

std::string DiscoveryServer::allPeersJson() {
    std::lock_guard lock(mutex_);
    evictExpired(now());
    JsonWriter w;
    w.beginObject();
    for (const auto& [name, members] : groups_) {
        if (members.empty()) continue;
        std::vector<DiscoveredPeer> list;
        for (const auto& [id, entry] : members) list.push_back(entry.peer);
        w.key(name).raw(encodePeerList(list));
    }
    w.endObject();
    return w.take();
}

int DiscoveryServer::bind() { return port_ = server_.bindPort(options_.host, options_.port); }

bool DiscoveryServer::serve() { return server_.listen_after_bind(); }

int DiscoveryServer::start() {
    if (bind() == 0) return 0;
    thread_ = std::thread([this] { serve(); });
    // A stop before the serving loop runs would be lost: wait for it.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return port_;
}

void DiscoveryServer::stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace quorva
