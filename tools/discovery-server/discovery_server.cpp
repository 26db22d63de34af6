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
#include "returned_memory.h"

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
    return {o.expiry, o.registrationsPerAddress, o.clientsPerGroup, o.maxClients, o.registrationsPerNetwork};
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
    {429, false, "Zu viele registrierte Kennungen von dieser Adresse oder aus ihrem Netz"},
    {503, false, "Kein Platz für weitere Registrierungen in dieser Gruppe oder auf diesem Server"},
};

HttpAnswer registrationAnswer(int status, bool lost) {
    if (status == 503 && lost) return textAnswer(503, tableLost);
    for (const auto& a : answers) {
        if (a.status != status) continue;
        return a.json ? jsonAnswer(status, a.body) : textAnswer(status, a.body);
    }
    return textAnswer(500, "Interner Fehler");
}

struct Refusal {
    ClientVerdict verdict;
    int status;
    const char* why;  // for the log line
};
constexpr Refusal refusals[] = {
    {ClientVerdict::claimed, 409, "die Kennung gehört einer anderen Adresse"},
    {ClientVerdict::addressFull, 429, "zu viele registrierte Kennungen von dieser Adresse"},
    {ClientVerdict::networkFull, 429, "zu viele registrierte Kennungen aus ihrem Netz"},
    {ClientVerdict::groupFull, 503, "die Gruppe ist voll"},
    {ClientVerdict::full, 503, "der Server ist voll"},
};

EventHttpServer::Limits serverLimits(const DiscoveryServer::Options& o) {
    EventHttpServer::Limits l;
    l.maxConnections = o.maxConnections;
    l.maxConnectionsPerAddress = o.maxConnectionsPerAddress;
    l.maxConnectionsPerNetwork = o.maxConnectionsPerNetwork;
    l.requestLimit = o.requestLimit;
    l.writeLimit = o.writeLimit;
    l.loops = o.serveThreads;
    // Far more than the longest registration the field limits allow.
    l.wire.body = 16 * 1024;
    return l;
}

ListWaiters::Options waiterOptions(const DiscoveryServer::Options& o) {
    return {o.waitersPerAddress, o.maxWaiters, o.waitRecheck, o.writeLimit};
}

}  // namespace

void DiscoveryServer::logToStandardError(const std::string& line) {
    std::fprintf(stderr, "[%s] [Warning] %s\n", localClockTime().c_str(), line.c_str());
}

DiscoveryServer::DiscoveryServer(Options options, std::unique_ptr<ClientTable> table)
    : options_(std::move(options)),
      checker_(checkerOptions(options_)),
      server_(serverLimits(options_), [this](const WireRequest& req, const EventHttpServer::Reply& reply) { handle(req, reply); },
              options_.log ? options_.log : logToStandardError),
      table_(table ? std::move(table) : std::make_unique<MemoryClientTable>(registryLimits(options_))),
      waiters_(waiterOptions(options_), [this](const std::string& group) -> ListCache::Shared {
          auto list = listing(group);
          return list.ok() ? list.value() : nullptr;
      }) {
    if (!options_.log) options_.log = logToStandardError;
}

void DiscoveryServer::handle(const WireRequest& req, const EventHttpServer::Reply& reply) {
    using Serve = void (DiscoveryServer::*)(const WireRequest&, const EventHttpServer::Reply&);
    struct Route {
        std::string_view method;
        std::string_view path;
        Serve serve;
    };
    static constexpr Route routes[] = {
        {"POST", "/register", &DiscoveryServer::serveRegistration},
        {"GET", "/peers", &DiscoveryServer::servePeers},
        {"GET", "/api/all_peers", &DiscoveryServer::serveAllPeers},
        // For a load balancer: whether this instance can serve its clients.
        {"GET", "/health", &DiscoveryServer::serveHealth},
    };
    bool pathKnown = false;
    for (const auto& route : routes) {
        if (route.path != req.path) continue;
        pathKnown = true;
        if (route.method == req.method) return (this->*route.serve)(req, reply);
    }
    reply.answer(pathKnown ? textAnswer(405, "Methode nicht erlaubt") : textAnswer(404, "Nicht gefunden"));
}

std::string DiscoveryServer::sourceOf(const WireRequest& req) const {
    return requestSource(req.remoteAddress, req.header("X-Forwarded-For"), options_.trustedProxies);
}

void DiscoveryServer::serveAllPeers(const WireRequest&, const EventHttpServer::Reply& reply) {
    auto body = allPeersBody();
    if (!body.ok()) return reply.answer(textAnswer(503, tableLost));
    reply.answer(jsonAnswer(200, ""), std::move(body.value()));
}

void DiscoveryServer::serveHealth(const WireRequest&, const EventHttpServer::Reply& reply) {
    reply.answer(table_->reachable() ? textAnswer(200, "ok") : textAnswer(503, tableLost));
}

// Every list carries its version and says that the caller may wait for the
// next one: with `wait` (seconds, at most maxWait) and the version it has in
// If-None-Match, a request is answered when the list differs from that
// version, or with 304 when the wait ends first. Without `wait` the answer is
// the list at once, as ever.
void DiscoveryServer::servePeers(const WireRequest& req, const EventHttpServer::Reply& reply) {
    const std::string group = req.param("group_id");
    const auto listed = listing(group);
    if (!listed.ok()) return reply.answer(textAnswer(503, tableLost));
    const std::string& etag = listed.value()->etag;
    auto answer = [&](HttpAnswer a, std::shared_ptr<const std::string> tail = nullptr) {
        a.header("ETag", etag).header(liveListHeader, "1");
        reply.answer(std::move(a), std::move(tail));
    };
    auto unchanged = [&] { answer(HttpAnswer{304, "", "", {}}); };
    // The kept list itself goes out, however many ask for it.
    if (!req.hasParam("wait") || !namesETag(req.header("If-None-Match"), etag))
        return answer(jsonAnswer(200, ""), std::shared_ptr<const std::string>(listed.value(), &listed.value()->body));
    const long asked = std::strtol(req.param("wait").c_str(), nullptr, 10);
    const auto wait = std::chrono::seconds(std::clamp<long>(asked, 0, static_cast<long>(options_.maxWait.count())));
    if (wait.count() == 0) return unchanged();
    auto ticket = waiters_.admit(sourceOf(req));
    if (!ticket) return answer(textAnswer(429, "Zu viele wartende Anfragen von dieser Adresse"));
    auto deadline = Clock::now() + wait;
    auto parked = std::make_shared<QuotaTicket>(std::move(*ticket));
    reply.handOver([this, parked, group, etag, deadline](std::intptr_t socket) {
        waiters_.park(std::move(*parked), socket, group, etag, deadline);
    });
}

// The address is checked without holding up the connection's thread: the
// answer goes out when the check has ended.
void DiscoveryServer::serveRegistration(const WireRequest& req, const EventHttpServer::Reply& reply) {
    const std::string source = sourceOf(req);
    auto admitted = admitRegistration(req.body, source);
    if (auto* status = std::get_if<int>(&admitted)) return reply.answer(registrationAnswer(*status, table_->lost()));
    auto client = std::make_shared<Admitted>(std::move(std::get<Admitted>(admitted)));
    const std::string ip = client->peer.IP;
    const int port = client->peer.Port;
    checker_.checkAsync(source, ip, port, [this, client, source, reply](bool reachable) {
        int status = storeRegistration(client->group, std::move(client->peer), source, reachable);
        reply.answer(registrationAnswer(status, table_->lost()));
    });
}

int DiscoveryServer::registerPeer(std::string_view body, const std::string& source) {
    auto admitted = admitRegistration(body, source);
    if (auto* status = std::get_if<int>(&admitted)) return *status;
    auto& client = std::get<Admitted>(admitted);
    const bool reachable = checker_.check(source, client.peer.IP, client.peer.Port);
    return storeRegistration(client.group, std::move(client.peer), source, reachable);
}

std::variant<int, DiscoveryServer::Admitted> DiscoveryServer::admitRegistration(std::string_view body,
                                                                                const std::string& source) {
    auto payload = decodeRegisterPayload(body);
    if (!payload.ok() || payload->GroupID.empty() || payload->Peer.ID.empty()) return 400;
    if (!withinSizeLimits(payload.value())) return 413;
    // Refused before anything is dialled on its behalf.
    auto admitted = table_->admit(payload->GroupID, payload->Peer.ID, source, now());
    if (!admitted.ok()) return tableFailed(admitted.error());
    if (admitted.value() != ClientVerdict::accepted) return refusal(admitted.value(), source);
    Admitted client;
    client.group = payload->GroupID;
    auto& peer = client.peer;
    peer.ID = payload->Peer.ID;
    peer.Name = payload->Peer.Name;
    peer.IP = payload->Peer.IP;
    peer.Port = payload->Peer.Port;
    peer.Clients = payload->Peer.Clients;
    if (!payload->Peer.LocalIP.empty()) peer.LocalIP = payload->Peer.LocalIP;
    return client;
}

int DiscoveryServer::storeRegistration(const std::string& group, DiscoveredPeer peer, const std::string& source,
                                       bool reachable) {
    peer.LastSeen = static_cast<std::int64_t>(std::time(nullptr));
    peer.IsBidirectional = reachable;
    // A 412 registration is stored as well: clients count it as registered,
    // and two clients behind the same NAT find each other only this way.
    auto stored = table_->store(group, std::move(peer), source, now());
    if (!stored.ok()) return tableFailed(stored.error());
    if (stored.value() != ClientVerdict::accepted) return refusal(stored.value(), source);
    sharedLists_.forget(group);
    waiters_.changed(group);
    return reachable ? 200 : 412;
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
    // While the table fails, lists are not answered from what was kept.
    sharedLists_.clear();
    {
        std::lock_guard lock(allPeersMutex_);
        allPeers_.reset();
    }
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

Result<ListCache::Shared> DiscoveryServer::listing(const std::string& group) {
    const auto t = now();
    const auto generation = table_->listGeneration(group, t);
    // A group without clients costs nothing to list.
    const bool keepable = (!generation || *generation != 0) && !table_->lost();
    auto& cache = generation ? lists_ : sharedLists_;
    if (keepable)
        if (auto kept = cache.find(group, generation.value_or(0), t)) return kept;
    auto json = peersJson(group);
    if (!json.ok()) return json.error();
    auto made = std::make_shared<ListCache::Listing>();
    made->etag = listETag(json.value());
    const bool empty = json.value() == "[]";
    made->body = std::move(json.value());
    made->body += '\n';
    if (keepable && !empty) cache.keep(group, generation.value_or(0), made, t);
    return ListCache::Shared(std::move(made));
}

Result<std::shared_ptr<const std::string>> DiscoveryServer::allPeersBody() {
    auto kept = [&] {
        std::lock_guard lock(allPeersMutex_);
        return allPeers_ && now() - allPeersBuilt_ < allPeersKeep ? allPeers_ : nullptr;
    };
    if (auto body = kept()) return body;
    // One thread builds it; one asking meanwhile waits for that one.
    std::lock_guard building(allPeersBuilding_);
    if (auto body = kept()) return body;
    const auto t = now();
    auto json = allPeersJson();
    if (!json.ok()) return json.error();
    json.value() += '\n';
    auto body = sharedText(std::move(json.value()));
    // The copies of the table that encoding took are freed by now.
    releaseAfterBuilding(body->size());
    std::lock_guard lock(allPeersMutex_);
    allPeers_ = body;
    allPeersBuilt_ = t;
    return body;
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

int DiscoveryServer::bind() {
    port_ = server_.bind(options_.host, options_.port);
    // No IPv6 here (or the port is taken, which the second try shows too).
    if (port_ == 0 && options_.host == "::") port_ = server_.bind("0.0.0.0", options_.port);
    return port_;
}

bool DiscoveryServer::serve() { return server_.serve(); }

int DiscoveryServer::start() {
    if (bind() == 0) return 0;
    thread_ = std::thread([this] { serve(); });
    return port_;
}

void DiscoveryServer::stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
    // Checks still under way end as not reachable.
    checker_.stop();
    waiters_.stop();
}

}  // namespace quorva
