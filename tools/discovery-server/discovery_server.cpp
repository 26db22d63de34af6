#include "discovery_server.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "core/activity_log.h"
#include "core/json_writer.h"
#include "forwarded_source.h"
#include "memory_client_table.h"
#include "list_version.h"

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

ClientLimits registryLimits(const DiscoveryServer::Options& o) {
    return {o.expiry, o.registrationsPerAddress, o.clientsPerGroup, o.maxClients};
}

// Every answer while the client table cannot be reached.
constexpr const char* tableLost = "Die Client-Tabelle ist gerade nicht erreichbar; bitte später erneut versuchen";

// What a registration is answered with, by status. Clients count 200 and 412
// as registered and everything else as a failure, which they log with its
// status; the texts are for people who read the answer.
struct Answer {
    int status;
    bool json;
    const char* body;
};
constexpr Answer answers[] = {
    {200, true, R"({"status":"ok"})"},
    {412, true, R"({"status":"unreachable"})"},
    {400, false, "Ungültige Registrierung"},
    {413, false, "Registrierung zu groß: Gruppe, Kennung, Name und Adressen höchstens je 256 Bytes, "
                 "höchstens 16 Client-Namen mit zusammen 512 Bytes"},
    {409, false, "Diese Kennung ist von einer anderen Adresse registriert; sie wird frei, "
                 "wenn deren Registrierung abläuft"},
    {429, false, "Zu viele registrierte Kennungen von dieser Adresse"},
    {503, false, "Kein Platz für weitere Registrierungen in dieser Gruppe oder auf diesem Server"},
};

void answerRegistration(httplib::Response& res, int status, bool lost) {
    if (status == 503 && lost) return writeAnswer(res, textAnswer(503, tableLost));
    for (const auto& a : answers) {
        if (a.status != status) continue;
        return writeAnswer(res, a.json ? jsonAnswer(status, a.body) : textAnswer(status, a.body));
    }
    writeAnswer(res, textAnswer(500, "Interner Fehler"));
}

struct Refusal {
    ClientVerdict verdict;
    int status;
    const char* why;  // for the log line
};
constexpr Refusal refusals[] = {
    {ClientVerdict::claimed, 409, "die Kennung gehört einer anderen Adresse"},
    {ClientVerdict::addressFull, 429, "zu viele registrierte Kennungen von dieser Adresse"},
    {ClientVerdict::groupFull, 503, "die Gruppe ist voll"},
    {ClientVerdict::full, 503, "der Server ist voll"},
};

// A list, or 503 while the client table cannot be reached.
void answerList(httplib::Response& res, const Result<std::string>& json) {
    writeAnswer(res, json.ok() ? jsonAnswer(200, json.value() + "\n") : textAnswer(503, tableLost));
}

ListWaiters::Options waiterOptions(const DiscoveryServer::Options& o) {
    return {o.waitersPerAddress, o.maxWaiters, o.waitRecheck, o.requestLimit};
}

}  // namespace

void DiscoveryServer::logToStandardError(const std::string& line) {
    std::fprintf(stderr, "[%s] [Warning] %s\n", localClockTime().c_str(), line.c_str());
}

DiscoveryServer::DiscoveryServer(Options options, std::unique_ptr<ClientTable> table)
    : options_(std::move(options)),
      checker_(checkerOptions(options_)),
      server_(BoundedHttpServer::Limits{options_.maxConnections, options_.maxConnectionsPerAddress,
                                        options_.requestLimit, 128},
              options_.log ? options_.log : logToStandardError),
      table_(table ? std::move(table) : std::make_unique<MemoryClientTable>(registryLimits(options_))),
      waiters_(waiterOptions(options_), [this](const std::string& group) -> std::optional<std::string> {
          auto list = peersJson(group);
          if (!list.ok()) return std::nullopt;
          return std::move(list.value());
      }) {
    if (!options_.log) options_.log = logToStandardError;
    // Far more than the longest registration the field limits allow.
    server_.set_payload_max_length(16 * 1024);
    server_.set_tcp_nodelay(true);
    server_.Post("/register", [this](const httplib::Request& req, httplib::Response& res) {
        auto source =
            requestSource(req.remote_addr, req.get_header_value("X-Forwarded-For"), options_.trustedProxies);
        int status = registerPeer(req.body, source);
        answerRegistration(res, status, table_->lost());
    });
    server_.Get("/peers", [this](const httplib::Request& req, httplib::Response& res) { servePeers(req, res); });
    server_.Get("/api/all_peers", [this](const httplib::Request&, httplib::Response& res) {
        answerList(res, allPeersJson());
    });
    // For a load balancer: whether this instance can serve its clients.
    server_.Get("/health", [this](const httplib::Request&, httplib::Response& res) {
        writeAnswer(res, table_->reachable() ? textAnswer(200, "ok") : textAnswer(503, tableLost));
    });
}

// Every list carries its version and says that the caller may wait for the
// next one: with `wait` (seconds, at most maxWait) and the version it has in
// If-None-Match, a request is answered when the list differs from that
// version, or with 304 when the wait ends first. Without `wait` the answer is
// the list at once, as ever.
void DiscoveryServer::servePeers(const httplib::Request& req, httplib::Response& res) {
    const std::string group = req.get_param_value("group_id");
    const auto listed = peersJson(group);
    if (!listed.ok()) return answerList(res, listed);
    const std::string& list = listed.value();
    const std::string etag = listETag(list);
    auto answer = [&](HttpAnswer a) {
        a.header("ETag", etag).header(liveListHeader, "1");
        writeAnswer(res, std::move(a));
    };
    auto unchanged = [&] {
        res.status = 304;
        res.set_header("ETag", etag);
        res.set_header(liveListHeader, "1");
    };
    if (!req.has_param("wait") || !namesETag(req.get_header_value("If-None-Match"), etag))
        return answer(jsonAnswer(200, list + "\n"));
    const long asked = std::strtol(req.get_param_value("wait").c_str(), nullptr, 10);
    const auto wait = std::chrono::seconds(std::clamp<long>(asked, 0, static_cast<long>(options_.maxWait.count())));
    if (wait.count() == 0) return unchanged();
    auto ticket =
        waiters_.admit(requestSource(req.remote_addr, req.get_header_value("X-Forwarded-For"), options_.trustedProxies));
    if (!ticket) return answer(textAnswer(429, "Zu viele wartende Anfragen von dieser Adresse"));
    auto deadline = Clock::now() + wait;
    auto parked = std::make_shared<QuotaTicket>(std::move(*ticket));
    bool taken = server_.takeConnection(req, [this, parked, group, etag, deadline](std::intptr_t socket) {
        waiters_.park(std::move(*parked), socket, group, etag, deadline);
    });
    if (!taken) unchanged();
}

int DiscoveryServer::registerPeer(std::string_view body, const std::string& source) {
    auto payload = decodeRegisterPayload(body);
    if (!payload.ok() || payload->GroupID.empty() || payload->Peer.ID.empty()) return 400;
    if (!withinSizeLimits(payload.value())) return 413;
    // Refused before anything is dialled on its behalf.
    auto admitted = table_->admit(payload->GroupID, payload->Peer.ID, source, now());
    if (!admitted.ok()) return tableFailed(admitted.error());
    if (admitted.value() != ClientVerdict::accepted) return refusal(admitted.value(), source);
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
    // A 412 registration is stored as well: clients count it as registered,
    // and two clients behind the same NAT find each other only this way.
    auto stored = table_->store(payload->GroupID, std::move(peer), source, now());
    if (!stored.ok()) return tableFailed(stored.error());
    if (stored.value() != ClientVerdict::accepted) return refusal(stored.value(), source);
    waiters_.changed(payload->GroupID);
    return ok ? 200 : 412;
}

int DiscoveryServer::refusal(ClientVerdict verdict, const std::string& source) {
    for (const auto& r : refusals) {
        if (r.verdict != verdict) continue;
        if (refusalLogged_.due(std::to_string(r.status) + " " + source))
            options_.log("Registrierung von " + source + " abgewiesen: " + r.why);
        return r.status;
    }
    return 500;
}

int DiscoveryServer::tableFailed(const Error& error) {
    if (!table_->lost() && refusalLogged_.due("tabelle"))
        options_.log("Die Client-Tabelle hat eine Anfrage nicht ausgeführt: " + error.message);
    return 503;
}

std::size_t DiscoveryServer::clientCount() {
    auto size = table_->size();
    return size.ok() ? size.value() : 0;
}

Result<std::string> DiscoveryServer::peersJson(const std::string& group) {
    auto members = table_->members(group, now());
    if (!members.ok()) {
        tableFailed(members.error());
        return members.error();
    }
    return members->empty() ? std::string("[]") : encodePeerList(members.value());
}

Result<std::string> DiscoveryServer::allPeersJson() {
    auto groups = table_->all(now());
    if (!groups.ok()) {
        tableFailed(groups.error());
        return groups.error();
    }
    JsonWriter w;
    w.beginObject();
    for (const auto& [name, members] : groups.value()) w.key(name).raw(encodePeerList(members));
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
    waiters_.stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace quorva
