#include "event_http_server.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "platform/borrowed_socket.h"
#include "platform/platform.h"
#include "socket_poller.h"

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

struct Refusal {
    int status;
    const char* text;
};
constexpr Refusal refusals[] = {
    {400, "Ungültige Anfrage"},
    {411, "Die Anfrage braucht eine Content-Length"},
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

// Answers handed to a loop from other threads, and what a handler gave while
// the loop ran it.
struct Inbox {
    struct Post {
        std::intptr_t handle;
        std::uint64_t id;
        HttpAnswer answer;
    };
    std::mutex mutex;
    bool closed = false;
    SocketPoller* poller = nullptr;
    std::vector<Post> posts;
    // The loop's own, read by a Reply only on the loop's thread.
    std::thread::id thread;
    std::uint64_t dispatching = 0;
    std::optional<HttpAnswer> inlineAnswer;
    std::function<void(std::intptr_t)> handOverTo;

    void post(Post p) {
        std::lock_guard lock(mutex);
        if (closed) return;
        posts.push_back(std::move(p));
        poller->wake();
    }
    void wake() {
        std::lock_guard lock(mutex);
        if (!closed) poller->wake();
    }
};

struct EventHttpServer::Pending {
    std::shared_ptr<Inbox> inbox;
    std::intptr_t handle;
    std::uint64_t id;
    std::atomic<bool> answered{false};

    bool runningHere() const {
        return std::this_thread::get_id() == inbox->thread && inbox->dispatching == id;
    }
};

void EventHttpServer::Reply::answer(HttpAnswer answer) const {
    auto& p = *pending_;
    if (p.answered.exchange(true)) return;
    if (p.runningHere()) {
        p.inbox->inlineAnswer = std::move(answer);
        return;
    }
    p.inbox->post({p.handle, p.id, std::move(answer)});
}

void EventHttpServer::Reply::handOver(std::function<void(std::intptr_t)> to) const {
    auto& p = *pending_;
    if (!p.runningHere() || p.answered.exchange(true)) return;
    p.inbox->handOverTo = std::move(to);
}

class EventHttpServer::Loop {
public:
    explicit Loop(EventHttpServer& server) : server_(server), limits_(server.limits_), inbox_(std::make_shared<Inbox>()) {
        inbox_->poller = &poller_;
        inbox_->thread = std::this_thread::get_id();
    }

    void wake() { inbox_->wake(); }

    void run() {
        const auto listening = server_.listener_->handle();
        poller_.watchShared(listening);
        while (!server_.stopping_) {
            for (const auto& e : poller_.wait(paused_ ? pausedWait : sweepEvery)) {
                if (e.handle == listening) acceptSome();
                else ready(e);
            }
            takePosts();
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
    }

private:
    enum class Phase { idle, reading, handling, writing };
    enum class Watch { none, read, readWrite, writeOnly };
    struct Connection {
        std::intptr_t handle;
        std::uint64_t id;
        std::string address;
        int port;
        QuotaTicket slot;
        Phase phase = Phase::idle;
        Watch watching = Watch::none;
        Clock::time_point deadline;
        std::string in;
        std::string out;
        std::size_t sent = 0;
        std::size_t served = 0;
        bool closeAfter = false;
        bool ended = false;  // the client has sent all it will
    };

    void acceptSome() {
        for (int i = 0; i < acceptsPerTurn && !paused_; ++i) {
            if (server_.quota_.held() >= limits_.maxConnections) return pause(Clock::now());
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

    // False when every slot is taken; a connection from an address that
    // holds its share is closed at once.
    bool admit(platform::TcpListener::Waiting& w) {
        auto grant = takeTicket(server_.quota_, w.address);
        if (grant.refusal == AddressQuota::Refusal::total) return false;
        if (grant.refusal == AddressQuota::Refusal::address) {
            if (server_.log_ && server_.refusalLogged_.due(w.address))
                server_.log_("Verbindungen von " + w.address + " abgewiesen: schon " +
                             std::to_string(limits_.maxConnectionsPerAddress) + " offene Verbindungen von dieser Adresse");
            closeSocket(w.handle);
            return true;
        }
        auto c = std::make_unique<Connection>();
        c->handle = w.handle;
        c->id = ++lastId_;
        c->address = std::move(w.address);
        c->port = w.port;
        c->slot = std::move(grant.ticket);
        c->deadline = Clock::now() + limits_.idleLimit;
        auto& conn = *c;
        connections_[w.handle] = std::move(c);
        watch(conn, Watch::read);
        // The request has usually arrived with the connection.
        readable(conn);
        return true;
    }

    void pause(Clock::time_point until) {
        if (!paused_) poller_.forget(server_.listener_->handle());
        paused_ = true;
        pausedUntil_ = until;
    }

    void resumeAccepting(Clock::time_point now) {
        if (now < pausedUntil_) return;
        while (!waitingForSlot_.empty()) {
            if (!admit(waitingForSlot_.front())) return;
            waitingForSlot_.erase(waitingForSlot_.begin());
        }
        if (server_.quota_.held() >= limits_.maxConnections) return;
        paused_ = false;
        poller_.watchShared(server_.listener_->handle());
    }

    void ready(const SocketPoller::Event& e) {
        auto it = connections_.find(e.handle);
        if (it == connections_.end()) return;
        auto& conn = *it->second;
        if (conn.phase == Phase::writing && e.writable) return flush(conn);
        if (e.readable && conn.phase != Phase::handling) readable(conn);
    }

    void readable(Connection& conn) {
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

    // Serves each whole request that has arrived, one after the other.
    void serveRequests(Connection& conn) {
        while (conn.phase == Phase::reading || (conn.phase == Phase::idle && !conn.in.empty())) {
            WireRequest request;
            request.remoteAddress = conn.address;
            request.remotePort = conn.port;
            auto parsed = parseRequest(conn.in, limits_.wire, request);
            if (parsed.state == WireParse::State::incomplete) return;
            if (parsed.state == WireParse::State::refused) {
                conn.closeAfter = true;
                return startWrite(conn, refusalAnswer(parsed.status));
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

    void dispatch(Connection& conn, const WireRequest& request) {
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

    void handOver(Connection& conn, std::function<void(std::intptr_t)> to) {
        const auto handle = conn.handle;
        watch(conn, Watch::none);
        connections_.erase(handle);  // gives its slot back; the socket stays open
        to(handle);
    }

    void takePosts() {
        std::vector<Inbox::Post> posts;
        {
            std::lock_guard lock(inbox_->mutex);
            posts.swap(inbox_->posts);
        }
        for (auto& p : posts) {
            auto it = connections_.find(p.handle);
            if (it == connections_.end() || it->second->id != p.id || it->second->phase != Phase::handling) continue;
            startWrite(*it->second, std::move(p.answer));
        }
    }

    void startWrite(Connection& conn, HttpAnswer answer) {
        conn.out = formatAnswer(answer, conn.closeAfter);
        conn.sent = 0;
        conn.phase = Phase::writing;
        conn.deadline = Clock::now() + limits_.writeLimit;
        flush(conn);
    }

    void flush(Connection& conn) {
        while (conn.sent < conn.out.size()) {
            auto moved = platform::BorrowedSocket(conn.handle).sendSome(conn.out.data() + conn.sent, conn.out.size() - conn.sent);
            if (moved.error) return close(conn);
            if (moved.wouldBlock || moved.count == 0) return watch(conn, conn.ended ? Watch::writeOnly : Watch::readWrite);
            conn.sent += moved.count;
        }
        if (conn.closeAfter) return close(conn);
        conn.out.clear();
        conn.phase = Phase::idle;
        conn.deadline = Clock::now() + limits_.idleLimit;
        watch(conn, Watch::read);
        if (!conn.in.empty()) {
            conn.phase = Phase::reading;
            conn.deadline = Clock::now() + limits_.requestLimit;
            serveRequests(conn);
        }
    }

    void watch(Connection& conn, Watch what) {
        if (conn.watching == what) return;
        conn.watching = what;
        if (what == Watch::none) poller_.forget(conn.handle);
        else if (what == Watch::writeOnly) poller_.watchWriteOnly(conn.handle);
        else poller_.watch(conn.handle, what == Watch::readWrite);
    }

    void sweep(Clock::time_point now) {
        std::vector<Connection*> over;
        for (auto& [handle, conn] : connections_)
            if (conn->phase != Phase::handling && now >= conn->deadline) over.push_back(conn.get());
        for (auto* conn : over) close(*conn);
    }

    void close(Connection& conn) {
        const auto handle = conn.handle;
        watch(conn, Watch::none);
        closeSocket(handle);
        connections_.erase(handle);
    }

    EventHttpServer& server_;
    const Limits& limits_;
    std::shared_ptr<Inbox> inbox_;
    SocketPoller poller_;
    std::unordered_map<std::intptr_t, std::unique_ptr<Connection>> connections_;
    std::vector<platform::TcpListener::Waiting> waitingForSlot_;
    std::uint64_t lastId_ = 0;
    bool paused_ = false;
    Clock::time_point pausedUntil_;
    Clock::time_point lastSweep_ = Clock::now();
};

EventHttpServer::EventHttpServer(Limits limits, Handler handler, std::function<void(const std::string&)> log)
    : limits_(limits),
      handler_(std::move(handler)),
      log_(std::move(log)),
      quota_(std::max<std::size_t>(limits_.maxConnectionsPerAddress, 1), std::max<std::size_t>(limits_.maxConnections, 1)) {
    limits_.loops = std::max<std::size_t>(limits_.loops, 1);
}

EventHttpServer::~EventHttpServer() { stop(); }

int EventHttpServer::bind(const std::string& host, int port) {
    auto listening = platform::TcpListener::listen(host, port);
    if (!std::holds_alternative<std::shared_ptr<platform::TcpListener>>(listening)) return 0;
    listener_ = std::get<std::shared_ptr<platform::TcpListener>>(std::move(listening));
    platform::setListenBacklog(listener_->handle(), limits_.listenBacklog);
    return listener_->port();
}

bool EventHttpServer::serve() {
    {
        std::lock_guard lock(loopsMutex_);
        if (!listener_ || serving_) return false;
        if (stopping_) return true;
        serving_ = true;
    }
    auto runLoop = [this] {
        Loop loop(*this);
        {
            std::lock_guard lock(loopsMutex_);
            loops_.push_back(&loop);
            // stop() may have looked at the loops before this one was there.
            if (stopping_) loop.wake();
        }
        loop.run();
        std::lock_guard lock(loopsMutex_);
        loops_.erase(std::find(loops_.begin(), loops_.end(), &loop));
    };
    std::vector<std::thread> others;
    for (std::size_t i = 1; i < limits_.loops; ++i) others.emplace_back(runLoop);
    runLoop();
    for (auto& t : others) t.join();
    std::lock_guard lock(loopsMutex_);
    listener_.reset();
    serving_ = false;
    served_.notify_all();
    return true;
}

void EventHttpServer::stop() {
    std::unique_lock lock(loopsMutex_);
    stopping_ = true;
    for (auto* loop : loops_) loop->wake();
    served_.wait(lock, [this] { return !serving_; });
    listener_.reset();
}

}  // namespace quorva
