/*
 * Serves the discovery server's HTTP requests: registrations, the list of one group, the lists of
 * all groups, and the health check. A registration goes through admitRegistration(), a check of
 * its address and storeRegistration(), and whatever verdict it ends with is looked up in one
 * answer table. A list request goes through listing(), which reuses a kept encoding where it may
 * and otherwise encodes the table's members anew; a stored registration drops the kept shared list
 * and tells the waiting requests. bind() has to succeed before serve(), and stop() shuts the parts
 * down in a fixed order.
 */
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

// dial and clock are handed on even when empty; Options gives the meaning of an empty one.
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

// Filled by position in the order of ClientLimits' members. Four of the five are plain counts, so
// swapping two would still compile. Used only for the table the server makes itself; a table
// passed to the constructor comes with its own limits.
ClientLimits registryLimits(const DiscoveryServer::Options& o) {
    return {o.expiry, o.registrationsPerAddress, o.clientsPerGroup, o.maxClients, o.registrationsPerNetwork};
}

// Every answer while the client table cannot be reached.
constexpr const char* tableLost = "Die Client-Tabelle ist gerade nicht erreichbar; bitte später erneut versuchen";

using Registration = DiscoveryServer::Registration;

// What each verdict is answered with, and why a refusal is logged. Clients
// count 200 and 412 as registered and everything else as a failure, which
// they log with its status; the texts are for people who read the answer.
struct RegistrationAnswer {
    Registration verdict;
    int status;
    bool json;
    const char* body;
    const char* logged;  // the refusal's reason in the log, if it is logged
};
// This text and the next each answer two verdicts: a full group and a full server read the same to
// the client, as do the caps per address and per network. Only the log line tells which cap was
// hit.
constexpr const char* fullText = "Kein Platz für weitere Registrierungen in dieser Gruppe oder auf diesem Server";
constexpr const char* tooManyText = "Zu viele registrierte Kennungen von dieser Adresse oder aus ihrem Netz";
constexpr RegistrationAnswer registrationAnswers[] = {
    {Registration::stored, 200, true, R"({"status":"ok"})", nullptr},
    {Registration::storedUnreachable, 412, true, R"({"status":"unreachable"})", nullptr},
    {Registration::unreadable, 400, false, "Ungültige Registrierung", nullptr},
    {Registration::tooLarge, 413, false,
     "Registrierung zu groß: Gruppe, Kennung, Name und Adressen höchstens je 256 Bytes, "
     "höchstens 16 Client-Namen mit zusammen 512 Bytes",
     nullptr},
    {Registration::claimed, 409, false,
     "Diese Kennung ist von einer anderen Adresse registriert; sie wird frei, wenn deren Registrierung abläuft",
     "die Kennung gehört einer anderen Adresse"},
    {Registration::addressFull, 429, false, tooManyText, "zu viele registrierte Kennungen von dieser Adresse"},
    {Registration::networkFull, 429, false, tooManyText, "zu viele registrierte Kennungen aus ihrem Netz"},
    {Registration::groupFull, 503, false, fullText, "die Gruppe ist voll"},
    {Registration::serverFull, 503, false, fullText, "der Server ist voll"},
    {Registration::tableLost, 503, false, tableLost, nullptr},
};

// answerFor() uses the verdict as an index, so row i has to belong to enum value i. The row count
// is measured against tableLost, so that value has to stay the last of the enum: it is number 9,
// which asks for exactly 10 rows.
constexpr bool answersInVerdictOrder() {
    for (std::size_t i = 0; i < std::size(registrationAnswers); ++i)
        if (static_cast<std::size_t>(registrationAnswers[i].verdict) != i) return false;
    return std::size(registrationAnswers) == static_cast<std::size_t>(Registration::tableLost) + 1;
}
static_assert(answersInVerdictOrder(), "one answer per verdict, in the enum's order");

const RegistrationAnswer& answerFor(Registration verdict) {
    return registrationAnswers[static_cast<std::size_t>(verdict)];
}

HttpAnswer registrationAnswer(Registration verdict) {
    const auto& a = answerFor(verdict);
    return a.json ? jsonAnswer(a.status, a.body) : textAnswer(a.status, a.body);
}

// The table's verdicts on a registration it refuses.
constexpr std::pair<ClientVerdict, Registration> tableVerdicts[] = {
    {ClientVerdict::claimed, Registration::claimed},         {ClientVerdict::addressFull, Registration::addressFull},
    {ClientVerdict::networkFull, Registration::networkFull}, {ClientVerdict::groupFull, Registration::groupFull},
    {ClientVerdict::full, Registration::serverFull},
};

// The body limit leaves ample room: group, id, name and two addresses of 256 bytes each plus 512
// bytes of client names come to 1792 bytes, against 16384 allowed.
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

// Filled by position as well, so the values have to follow the member order of
// ListWaiters::Options.
ListWaiters::Options waiterOptions(const DiscoveryServer::Options& o) {
    return {o.waitersPerAddress, o.maxWaiters, o.waitRecheck, o.writeLimit};
}

}  // namespace

// Each line is written with a single call, so lines logged by several threads at once do not run
// into each other.
void DiscoveryServer::logToStandardError(const std::string& line) {
    std::fprintf(stderr, "[%s] [Warning] %s\n", localClockTime().c_str(), line.c_str());
}

// The members are built in the order the header declares them. options_ comes first because the
// others are built from it, and waiters_ last because its callback goes through listing(), which
// needs the table and both list caches.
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
    // Needed although server_ already has a logger: server_ was given its own fallback above,
    // while refused() and noteTableFailure() call options_.log directly, and calling an empty
    // std::function throws.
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
    // Tells the two failures apart: DELETE /register finds its path but no method and gets 405,
    // while an unknown path gets 404.
    bool pathKnown = false;
    for (const auto& route : routes) {
        if (route.path != req.path) continue;
        pathKnown = true;
        if (route.method == req.method) return (this->*route.serve)(req, reply);
    }
    reply.answer(pathKnown ? textAnswer(405, "Methode nicht erlaubt") : textAnswer(404, "Nicht gefunden"));
}

// Registrations, address checks and waiting requests are all counted under the address returned
// here, so clients behind a trusted proxy are told apart instead of sharing the proxy's limits.
std::string DiscoveryServer::sourceOf(const WireRequest& req) const {
    return requestSource(req.remoteAddress, req.header("X-Forwarded-For"), options_.trustedProxies);
}

void DiscoveryServer::serveAllPeers(const WireRequest&, const EventHttpServer::Reply& reply) {
    auto body = allPeersBody();
    if (!body.ok()) return reply.answer(textAnswer(503, tableLost));
    // The text goes out as a shared tail, so requests answered at the same time use one copy of
    // it.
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
    // A reference into `listed`, good only during this call; the hand-over below therefore
    // captures its own copy of the text.
    const std::string& etag = listed.value()->etag;
    auto answer = [&](HttpAnswer a, std::shared_ptr<const std::string> tail = nullptr) {
        a.header("ETag", etag).header(liveListHeader, "1");
        reply.answer(std::move(a), std::move(tail));
    };
    auto unchanged = [&] { answer(HttpAnswer{304, "", "", {}}); };
    // The kept list itself goes out, however many ask for it.
    if (!req.hasParam("wait") || !namesETag(req.header("If-None-Match"), etag))
        return answer(jsonAnswer(200, ""), std::shared_ptr<const std::string>(listed.value(), &listed.value()->body));
    // Text that is no number reads as 0 and a negative number is raised to 0, both of which get
    // the 304 at once. With the default maxWait of 25, wait=60 becomes 25 seconds, and a number
    // too large for long ends up at 25 too.
    const long asked = std::strtol(req.param("wait").c_str(), nullptr, 10);
    const auto wait = std::chrono::seconds(std::clamp<long>(asked, 0, static_cast<long>(options_.maxWait.count())));
    if (wait.count() == 0) return unchanged();
    // A waiting place is taken only now, when the caller already has the current list and really
    // has to wait; the answers above cost none.
    auto ticket = waiters_.admit(sourceOf(req));
    if (!ticket) return answer(textAnswer(429, "Zu viele wartende Anfragen von dieser Adresse"));
    auto deadline = Clock::now() + wait;
    // The lambda's captures are const when it runs, so a ticket captured directly could not be
    // moved on to park(); through the pointer it can.
    auto parked = std::make_shared<QuotaTicket>(std::move(*ticket));
    reply.handOver([this, parked, group, etag, deadline](std::intptr_t socket) {
        waiters_.park(std::move(*parked), socket, group, etag, deadline);
    });
}

int DiscoveryServer::statusOf(Registration verdict) { return answerFor(verdict).status; }

// The address is checked without holding up the connection's thread: the
// answer goes out when the check has ended.
void DiscoveryServer::serveRegistration(const WireRequest& req, const EventHttpServer::Reply& reply) {
    // Captured by value below, as is `reply`, because the check may end after this handler has
    // returned.
    const std::string source = sourceOf(req);
    auto checkAsync = [this, source](const std::string& ip, int port, std::function<void(bool)> then) {
        checker_.checkAsync(source, ip, port, std::move(then));
    };
    registerWith(req.body, source, checkAsync, [reply](Registration verdict) { reply.answer(registrationAnswer(verdict)); });
}

// Runs the same steps as serveRegistration() but blocks until the address check has ended.
int DiscoveryServer::registerPeer(std::string_view body, const std::string& source) {
    auto checkNow = [this, source](const std::string& ip, int port, const std::function<void(bool)>& then) {
        then(checker_.check(source, ip, port));
    };
    // The lambda below writes to this local by reference. That works because checkNow calls its
    // continuation before it returns; an asynchronous check here would write to a dead variable.
    Registration verdict = Registration::tableLost;
    registerWith(body, source, checkNow, [&verdict](Registration v) { verdict = v; });
    return statusOf(verdict);
}

// `done` is called exactly once if `check` calls its continuation once: right here for a refusal,
// otherwise from wherever the continuation runs. `body` is read only before the check starts, so
// it need not outlive this call.
void DiscoveryServer::registerWith(std::string_view body, const std::string& source, const AddressCheck& check,
                                   std::function<void(Registration)> done) {
    auto admitted = admitRegistration(body, source);
    if (!admitted.ok()) return done(admitted.error());
    // Shared, so that copies of the continuation stay cheap and its const call can still move the
    // peer out. A second call of the continuation would store an emptied peer.
    auto client = std::make_shared<Admitted>(std::move(admitted.value()));
    // Copied, because the continuation moves the peer away while the check may still be using the
    // address it was given.
    const std::string ip = client->peer.IP;
    const int port = client->peer.Port;
    check(ip, port, [this, client, source, done = std::move(done)](bool reachable) {
        done(storeRegistration(client->group, std::move(client->peer), source, reachable));
    });
}

// Failures carry the verdict to answer with. The tests that need only the body come first, so an
// unreadable or oversized registration never reaches the table.
Result<DiscoveryServer::Admitted, Registration> DiscoveryServer::admitRegistration(std::string_view body,
                                                                                  const std::string& source) {
    auto payload = decodeRegisterPayload(body);
    if (!payload.ok() || payload->GroupID.empty() || payload->Peer.ID.empty()) return Registration::unreadable;
    if (!withinSizeLimits(payload.value())) return Registration::tooLarge;
    // Refused before anything is dialled on its behalf.
    auto admitted = table_->admit(payload->GroupID, payload->Peer.ID, source, now());
    if (!admitted.ok()) {
        noteTableFailure(admitted.error());
        return Registration::tableLost;
    }
    if (admitted.value() != ClientVerdict::accepted) return refused(admitted.value(), source);
    // LastSeen and IsBidirectional stay unset here; storeRegistration() fills them in once the
    // check has ended.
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

Registration DiscoveryServer::storeRegistration(const std::string& group, DiscoveredPeer peer,
                                                const std::string& source, bool reachable) {
    // Wall-clock seconds for those who read the list. The time handed to the table further down
    // comes from now(), a steady clock that does not jump when the system time is set.
    peer.LastSeen = static_cast<std::int64_t>(std::time(nullptr));
    peer.IsBidirectional = reachable;
    // A registration whose port is not reachable is stored as well: clients
    // count it as registered, and two clients behind the same NAT find each
    // other only this way.
    auto stored = table_->store(group, std::move(peer), source, now());
    if (!stored.ok()) {
        noteTableFailure(stored.error());
        return Registration::tableLost;
    }
    // admit() reserved nothing, so another client may have taken the last place or the id while
    // the address was being checked. This second verdict is the one that counts.
    if (stored.value() != ClientVerdict::accepted) return refused(stored.value(), source);
    // Has to come before waiters_.changed(): the waiters read the list through listing(), which
    // could otherwise hand them the kept list from before this registration. lists_ needs no such
    // step, since its entries are looked up by generation.
    sharedLists_.forget(group);
    waiters_.changed(group);
    return reachable ? Registration::stored : Registration::storedUnreachable;
}

Registration DiscoveryServer::refused(ClientVerdict verdict, const std::string& source) {
    for (const auto& [table, registration] : tableVerdicts) {
        if (table != verdict) continue;
        // `logged` is joined to a string below, so every verdict that tableVerdicts can yield
        // needs a reason in registrationAnswers; a null pointer there would be undefined
        // behaviour.
        const auto& a = answerFor(registration);
        if (refusalLogged_.due(std::to_string(a.status) + " " + source))
            options_.log("Registrierung von " + source + " abgewiesen: " + a.logged);
        return registration;
    }
    // Reached only by a verdict that tableVerdicts does not list. That is `accepted` alone, which
    // both callers handle before they call.
    return Registration::tableLost;
}

// Takes allPeersMutex_, so it must not be called by a thread that already holds it.
void DiscoveryServer::noteTableFailure(const Error& error) {
    sharedLists_.clear();
    {
        std::lock_guard lock(allPeersMutex_);
        allPeers_.reset();
    }
    if (!table_->lost() && refusalLogged_.due("tabelle"))
        options_.log("Die Client-Tabelle hat eine Anfrage nicht ausgeführt: " + error.message);
}

std::size_t DiscoveryServer::clientCount() {
    auto size = table_->size();
    return size.ok() ? size.value() : 0;
}

Result<std::string> DiscoveryServer::peersJson(const std::string& group) {
    auto members = table_->members(group, now());
    if (!members.ok()) {
        noteTableFailure(members.error());
        return members.error();
    }
    // listing() recognises an empty group by exactly this text.
    return members->empty() ? std::string("[]") : encodePeerList(members.value());
}

Result<ListCache::Shared> DiscoveryServer::listing(const std::string& group) {
    const auto t = now();
    // Read before the members on purpose. If a client joins in between, the newer list is kept
    // under the older number, say 7; the next request reads 8, finds nothing and builds again. The
    // other way round, an outdated list could be kept under the current number.
    const auto generation = table_->listGeneration(group, t);
    // A group without clients costs nothing to list.
    const bool keepable = (!generation || *generation != 0) && !table_->lost();
    // A table without generations gets number 0 throughout, so there only the cache's short
    // keeping time and forget() retire a list. While the table is lost nothing kept is used, so
    // the call below reaches the table and its failure is reported.
    auto& cache = generation ? lists_ : sharedLists_;
    if (keepable)
        if (auto kept = cache.find(group, generation.value_or(0), t)) return kept;
    auto json = peersJson(group);
    if (!json.ok()) return json.error();
    auto made = std::make_shared<ListCache::Listing>();
    made->etag = listETag(json.value());
    // Tested before the next line moves the text away. Empty lists are not kept, so requests for
    // groups nobody has registered in take no room in the cache.
    const bool empty = json.value() == "[]";
    made->body = std::move(json.value());
    made->body += '\n';
    if (keepable && !empty) cache.keep(group, generation.value_or(0), made, t);
    return ListCache::Shared(std::move(made));
}

Result<std::shared_ptr<const std::string>> DiscoveryServer::allPeersBody() {
    // Returns a copy of the pointer made under the lock, so the text stays alive for the caller
    // even when allPeers_ is replaced or reset meanwhile.
    auto kept = [&] {
        std::lock_guard lock(allPeersMutex_);
        return allPeers_ && now() - allPeersBuilt_ < allPeersKeep ? allPeers_ : nullptr;
    };
    if (auto body = kept()) return body;
    // One thread builds it; one asking meanwhile waits for that one.
    std::lock_guard building(allPeersBuilding_);
    // Asked again because a thread that waited for the lock usually finds the text the other one
    // has just built.
    if (auto body = kept()) return body;
    // Taken before the table is read, so the age counts from the data and not from the end of the
    // work: after a build of 0.4 seconds the text is used for another 0.6.
    const auto t = now();
    // allPeersMutex_ must be free here: a failure leads to noteTableFailure(), which locks it, and
    // locking a std::mutex twice on one thread is not allowed.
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
        noteTableFailure(groups.error());
        return groups.error();
    }
    JsonWriter w;
    w.beginObject();
    // Each list is JSON already and goes in raw; written as a string value it would be quoted and
    // escaped.
    for (const auto& [name, members] : groups.value()) w.key(name).raw(encodePeerList(members));
    w.endObject();
    return w.take();
}

// Only the default host "::" falls back to IPv4; any other host gets a single try. port_ stays 0
// after a failure, which start() takes as its sign not to start a thread.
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

// Also called by the destructor, so it may run twice; joinable() skips the join then, and when
// start() was never used. It must not be called on thread_ itself, which would wait for its own
// end.
void DiscoveryServer::stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
    // Checks still under way end as not reachable.
    checker_.stop();
    // After checker_, because a check that ends during its stop may still store a client and call
    // waiters_.changed().
    waiters_.stop();
}

}  // namespace quorva
