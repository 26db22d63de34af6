#include "serving_loop.h"

#include <algorithm>

#include "platform/borrowed_socket.h"
#include "core/limit_key.h"

namespace quorva {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often deadlines are looked at, and how soon a paused listener is
// looked at again.
constexpr milliseconds sweepEvery{50};
constexpr milliseconds pausedWait{20};
// Connections taken per turn, so that those already open are not starved.
constexpr int acceptsPerTurn = 64;
// How long a newcomer whose network's share is taken waits for another loop
// to close one of the network's idle connections.
constexpr milliseconds roomWait{500};
// A shared body up to this size is copied into the answer: one send.
constexpr std::size_t smallTail = 16384;

struct Refusal {
    int status;
    const char* text;
};
constexpr Refusal refusals[] = {
    {400, "Ungültige Anfrage"},
    {501, "Dieses Transfer-Encoding wird nicht unterstützt"},
    {413, "Anfrage zu groß"},
    {431, "Kopfzeilen zu groß"},
};

HttpAnswer refusalAnswer(int status) {
    for (const auto& r : refusals)
        if (r.status == status) return textAnswer(status, r.text);
    return textAnswer(400, refusals[0].text);
}

void closeSocket(std::intptr_t handle) {
    platform::TcpConnection owner(handle);  // closes it when it goes
    owner.shutdown();
}

}  // namespace

EventHttpServer::Loop::Loop(EventHttpServer& server) : server_(server), limits_(server.limits_), inbox_(std::make_shared<LoopInbox>()) {
    inbox_->poller = &poller_;
    inbox_->thread = std::this_thread::get_id();
}

void EventHttpServer::Loop::run() {
    const auto listening = server_.listener_->handle();
    poller_.watchShared(listening);
    while (!server_.stopping_) {
        for (const auto& e : poller_.wait(paused_ ? pausedWait : sweepEvery)) {
            if (e.handle == listening) acceptSome();
            else ready(e);
        }
        takePosts();
        if (!waitingForNetwork_.empty()) admitParked();
        const auto now = Clock::now();
        if (now - lastSweep_ >= sweepEvery) {
            lastSweep_ = now;
            sweep(now);
        }
        if (paused_) resumeAccepting(now);
    }
    {
        std::lock_guard lock(inbox_->mutex);
        inbox_->closed = true;
    }
    poller_.forget(listening);
    while (!connections_.empty()) close(*connections_.begin()->second);
    for (auto& w : waitingForSlot_) closeSocket(w.handle);
    for (auto& p : waitingForNetwork_) closeSocket(p.waiting.handle);
}

void EventHttpServer::Loop::acceptSome() {
    // Also when every slot is taken: a newcomer may take the place of an
    // idle connection (admit()).
    for (int i = 0; i < acceptsPerTurn && !paused_; ++i) {
        auto taken = server_.listener_->acceptWaiting();
        if (!taken.connection) {
            // Out of descriptors: the listener stays readable, so look
            // again only after a pause rather than spin.
            if (!taken.noneWaiting) pause(Clock::now() + milliseconds(100));
            return;
        }
        if (!admit(*taken.connection)) {
            waitingForSlot_.push_back(std::move(*taken.connection));
            return pause(Clock::now());
        }
    }
}

bool EventHttpServer::Loop::admit(platform::TcpListener::Waiting& w, Clock::time_point parkedUntil, bool firstLook) {
    // An IPv4 caller of the dual-stack socket is named as IPv4, as the
    // handlers and a trusted proxy's address expect.
    w.address = unmappedAddress(w.address);
    const std::string key = limitKey(w.address);
    const std::string network = networkKey(w.address);
    auto grant = takeTicket(server_.quota_, key);
    if (grant.refusal == AddressQuota::Refusal::total && makeRoom(key, "")) grant = takeTicket(server_.quota_, key);
    if (grant.refusal == AddressQuota::Refusal::total) {
        // The other loops are asked once; a newcomer that waits for a slot
        // looks again here only.
        if (firstLook) server_.wantRoom(*this, key, "");
        return false;
    }
    if (grant.refusal == AddressQuota::Refusal::address)
        return refuse(w, key, std::to_string(limits_.maxConnectionsPerAddress) + " offene Verbindungen von dieser Adresse");
    auto inNetwork = takeTicket(server_.networks_, network);
    if (inNetwork.refusal != AddressQuota::Refusal::none && makeRoom(key, network))
        inNetwork = takeTicket(server_.networks_, network);
    if (inNetwork.refusal != AddressQuota::Refusal::none) {
        // Another loop may hold an idle connection of the network: it is
        // asked at every look, and the newcomer waits a moment for it here
        // (others of the network may take a freed slot first).
        const auto now = Clock::now();
        if (parkedUntil == Clock::time_point{}) parkedUntil = now + roomWait;
        if (now < parkedUntil) {
            server_.wantRoom(*this, key, network);
            waitingForNetwork_.push_back({std::move(w), parkedUntil});
            return true;
        }
        return refuse(w, network, std::to_string(limits_.maxConnectionsPerNetwork) + " offene Verbindungen aus ihrem Netz");
    }
    auto c = std::make_unique<Connection>();
    c->handle = w.handle;
    c->id = ++lastId_;
    c->address = std::move(w.address);
    c->key = key;
    c->port = w.port;
    c->slot = std::move(grant.ticket);
    c->network = network;
    c->networkSlot = std::move(inNetwork.ticket);
    c->deadline = Clock::now() + limits_.idleLimit;
    auto& conn = *c;
    connections_[w.handle] = std::move(c);
    watch(conn, Watch::read);
    // The request has usually arrived with the connection.
    readable(conn);
    return true;
}

bool EventHttpServer::Loop::refuse(platform::TcpListener::Waiting& w, const std::string& logKey, const std::string& held) {
    if (server_.log_ && server_.refusalLogged_.due(logKey))
        server_.log_("Verbindungen von " + w.address + " abgewiesen: schon " + held);
    closeSocket(w.handle);
    return true;
}

bool EventHttpServer::Loop::makeRoom(const std::string& key, const std::string& network) {
    // For a slot of all, only an address that holds at least half its share
    // gives way: under a plain load, where every address holds a few
    // connections, nobody's is cut and newcomers wait for a slot as before.
    // A network's share is small by design: there, holding more is enough.
    const std::size_t half = limits_.maxConnectionsPerAddress / 2;
    const std::size_t held = server_.quota_.heldBy(key) + 1;
    const std::size_t room = network.empty() && half > 0 ? std::max(held, half - 1) : held;
    Connection* oldest = nullptr;
    for (auto& [handle, conn] : connections_) {
        if (conn->phase != Phase::idle && conn->phase != Phase::reading) continue;
        if ((oldest && conn->id > oldest->id) || (!network.empty() && conn->network != network)) continue;
        if (conn->key != key && server_.quota_.heldBy(conn->key) > room) oldest = conn.get();
    }
    if (!oldest) return false;
    close(*oldest);
    return true;
}

void EventHttpServer::Loop::admitParked() {
    auto parked = std::exchange(waitingForNetwork_, {});
    for (auto& p : parked) {
        if (admit(p.waiting, p.until)) continue;
        waitingForSlot_.push_back(std::move(p.waiting));
        pause(Clock::now());
    }
}

void EventHttpServer::Loop::pause(Clock::time_point until) {
    if (!paused_) poller_.forget(server_.listener_->handle());
    paused_ = true;
    pausedUntil_ = until;
}

void EventHttpServer::Loop::resumeAccepting(Clock::time_point now) {
    if (now < pausedUntil_) return;
    while (!waitingForSlot_.empty()) {
        if (!admit(waitingForSlot_.front(), {}, false)) return;
        waitingForSlot_.erase(waitingForSlot_.begin());
    }
    // Newcomers are looked at also while every slot is taken: one may take
    // an idle connection's place.
    paused_ = false;
    poller_.watchShared(server_.listener_->handle());
}

void EventHttpServer::Loop::ready(const SocketPoller::Event& e) {
    auto it = connections_.find(e.handle);
    if (it == connections_.end()) return;
    auto& conn = *it->second;
    if (conn.phase == Phase::writing && e.writable) return flush(conn);
    if (e.readable && conn.phase != Phase::handling) readable(conn);
}

void EventHttpServer::Loop::readable(Connection& conn) {
    char buffer[16384];
    const std::size_t most = limits_.wire.head + limits_.wire.body + sizeof buffer;
    bool ended = false;  // the client has sent all it will
    for (;;) {
        auto moved = platform::BorrowedSocket(conn.handle).receiveSome(buffer, sizeof buffer);
        if (moved.error) return close(conn);
        if (moved.wouldBlock) break;
        if (moved.count == 0) {
            ended = true;
            break;
        }
        if (conn.phase == Phase::idle) {
            // From its first byte, the whole request must be in by then.
            conn.phase = Phase::reading;
            conn.deadline = Clock::now() + limits_.requestLimit;
        }
        conn.in.append(buffer, moved.count);
        // Bytes while an answer goes out wait for it (pipelining).
        if (conn.phase == Phase::writing || moved.count < sizeof buffer || conn.in.size() > most) break;
    }
    const auto handle = conn.handle;
    const auto id = conn.id;
    if (conn.phase == Phase::reading) serveRequests(conn);
    if (!ended) return;
    // What has arrived whole is still answered; then the connection ends.
    auto it = connections_.find(handle);
    if (it == connections_.end() || it->second->id != id) return;
    auto& left = *it->second;
    left.closeAfter = true;
    left.ended = true;
    if (left.phase == Phase::idle || left.phase == Phase::reading) close(left);
    else watch(left, left.phase == Phase::writing ? Watch::writeOnly : Watch::none);
}

void EventHttpServer::Loop::serveRequests(Connection& conn) {
    while (conn.phase == Phase::reading || (conn.phase == Phase::idle && !conn.in.empty())) {
        WireRequest request;
        request.remoteAddress = conn.address;
        request.remotePort = conn.port;
        auto parsed = parseRequest(conn.in, limits_.wire, request);
        if (parsed.state == WireParse::State::incomplete) return;
        if (parsed.state == WireParse::State::refused) {
            conn.closeAfter = true;
            return startWrite(conn, {refusalAnswer(parsed.status), nullptr});
        }
        conn.in.erase(0, parsed.consumed);
        ++conn.served;
        conn.closeAfter = !request.keepAlive || conn.served >= limits_.requestsPerConnection || server_.stopping_;
        conn.phase = Phase::handling;
        const auto id = conn.id;
        const auto handle = conn.handle;
        dispatch(conn, request);
        // The connection may be gone (closed, or handed over).
        auto it = connections_.find(handle);
        if (it == connections_.end() || it->second->id != id) return;
    }
}

void EventHttpServer::Loop::dispatch(Connection& conn, const WireRequest& request) {
    auto pending = std::make_shared<Pending>();
    pending->inbox = inbox_;
    pending->handle = conn.handle;
    pending->id = conn.id;
    inbox_->dispatching = conn.id;
    inbox_->inlineAnswer.reset();
    inbox_->handOverTo = nullptr;
    Reply reply(pending);
    try {
        server_.handler_(request, reply);
    } catch (const std::exception&) {
        reply.answer(textAnswer(500, "Interner Fehler"));
    }
    inbox_->dispatching = 0;
    if (inbox_->handOverTo) return handOver(conn, std::exchange(inbox_->handOverTo, nullptr));
    if (inbox_->inlineAnswer) return startWrite(conn, std::move(*std::exchange(inbox_->inlineAnswer, std::nullopt)));
    // Answered later: nothing is read meanwhile, and the answer comes
    // within the handler's own time.
    watch(conn, Watch::none);
    conn.deadline = Clock::time_point::max();
}

void EventHttpServer::Loop::handOver(Connection& conn, std::function<void(std::intptr_t)> to) {
    const auto handle = conn.handle;
    watch(conn, Watch::none);
    connections_.erase(handle);  // gives its slot back; the socket stays open
    to(handle);
}

void EventHttpServer::Loop::takePosts() {
    std::vector<LoopInbox::Post> posts;
    std::vector<std::pair<std::string, std::string>> roomFor;
    {
        std::lock_guard lock(inbox_->mutex);
        posts.swap(inbox_->posts);
        roomFor.swap(inbox_->roomFor);
    }
    for (const auto& [key, network] : roomFor) makeRoom(key, network);
    for (auto& p : posts) {
        auto it = connections_.find(p.handle);
        if (it == connections_.end() || it->second->id != p.id || it->second->phase != Phase::handling) continue;
        startWrite(*it->second, std::move(p.answer));
    }
}

void EventHttpServer::Loop::startWrite(Connection& conn, Outgoing answer) {
    // A small shared body costs less copied than sent on its own.
    if (answer.tail && answer.tail->size() <= smallTail) {
        answer.answer.body += *answer.tail;
        answer.tail.reset();
    }
    const std::size_t tailBytes = answer.tail ? answer.tail->size() : 0;
    conn.out = formatAnswer(answer.answer, conn.closeAfter, answer.answer.status == 304 ? 0 : tailBytes);
    conn.tail = answer.answer.status == 304 ? nullptr : std::move(answer.tail);
    conn.sent = 0;
    conn.phase = Phase::writing;
    conn.deadline = Clock::now() + limits_.writeLimit;
    auto counted = conn.out.size() <= limits_.ownOutput ? takeTicket(server_.output_, conn.key, conn.out.size())
                                                        : QuotaGrant{AddressQuota::Refusal::address, {}};
    if (counted.refusal != AddressQuota::Refusal::none) {
        if (server_.log_ && server_.refusalLogged_.due("ausgabe " + conn.key))
            server_.log_("Antwort an " + conn.address + " verworfen: zu viele ungelesene Bytes");
        return close(conn);
    }
    conn.outCounted = std::move(counted.ticket);
    flush(conn);
}

std::pair<const char*, std::size_t> EventHttpServer::Loop::unsent(const Connection& conn) const {
    if (conn.sent < conn.out.size()) return {conn.out.data() + conn.sent, conn.out.size() - conn.sent};
    const std::size_t inTail = conn.sent - conn.out.size();
    if (!conn.tail || inTail >= conn.tail->size()) return {nullptr, 0};
    return {conn.tail->data() + inTail, conn.tail->size() - inTail};
}

void EventHttpServer::Loop::flush(Connection& conn) {
    for (;;) {
        const auto [data, size] = unsent(conn);
        if (size == 0) break;
        auto moved = platform::BorrowedSocket(conn.handle).sendSome(data, size);
        if (moved.error) return close(conn);
        if (moved.wouldBlock || moved.count == 0) return watch(conn, conn.ended ? Watch::writeOnly : Watch::readWrite);
        conn.sent += moved.count;
    }
    if (conn.closeAfter) return close(conn);
    conn.out.clear();
    conn.out.shrink_to_fit();
    conn.tail.reset();
    conn.outCounted.release();
    conn.phase = Phase::idle;
    conn.deadline = Clock::now() + limits_.idleLimit;
    watch(conn, Watch::read);
    if (!conn.in.empty()) {
        conn.phase = Phase::reading;
        conn.deadline = Clock::now() + limits_.requestLimit;
        serveRequests(conn);
    }
}

void EventHttpServer::Loop::watch(Connection& conn, Watch what) {
    if (conn.watching == what) return;
    conn.watching = what;
    if (what == Watch::none) poller_.forget(conn.handle);
    else if (what == Watch::writeOnly) poller_.watchWriteOnly(conn.handle);
    else poller_.watch(conn.handle, what == Watch::readWrite);
}

void EventHttpServer::Loop::sweep(Clock::time_point now) {
    std::vector<Connection*> over;
    for (auto& [handle, conn] : connections_)
        if (conn->phase != Phase::handling && now >= conn->deadline) over.push_back(conn.get());
    for (auto* conn : over) close(*conn);
}

void EventHttpServer::Loop::close(Connection& conn) {
    const auto handle = conn.handle;
    watch(conn, Watch::none);
    closeSocket(handle);
    connections_.erase(handle);
}

}  // namespace quorva
