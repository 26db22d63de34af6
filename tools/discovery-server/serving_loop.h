// One serving loop of EventHttpServer: its own poller and connections, and
// the listening socket it shares with the other loops. Each connection goes
// idle -> reading -> handling -> writing and back to idle (kept alive) or
// closed; a deadline ends each phase but handling, whose answer the handler
// owes. Private to event_http_server.cpp and serving_loop.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "event_http_server.h"
#include "socket_poller.h"

namespace quorva {

// An answer and the shared body that follows it.
struct Outgoing {
    HttpAnswer answer;
    std::shared_ptr<const std::string> tail;
};

// Answers handed to a loop from other threads, and what a handler gave while
// the loop ran it.
struct LoopInbox {
    struct Post {
        std::intptr_t handle;
        std::uint64_t id;
        Outgoing answer;
    };
    std::mutex mutex;
    bool closed = false;
    SocketPoller* poller = nullptr;
    std::vector<Post> posts;
    // Newcomers that another loop could not make room for: their limit key,
    // and their network when it is the network's share that is taken.
    std::vector<std::pair<std::string, std::string>> roomFor;
    // The loop's own, read by a Reply only on the loop's thread.
    std::thread::id thread;
    std::uint64_t dispatching = 0;
    std::optional<Outgoing> inlineAnswer;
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
    void wantRoom(std::string key, std::string network) {
        std::lock_guard lock(mutex);
        if (closed) return;
        roomFor.emplace_back(std::move(key), std::move(network));
        poller->wake();
    }
};

struct EventHttpServer::Pending {
    std::shared_ptr<LoopInbox> inbox;
    std::intptr_t handle;
    std::uint64_t id;
    std::atomic<bool> answered{false};

    bool runningHere() const {
        return std::this_thread::get_id() == inbox->thread && inbox->dispatching == id;
    }
};

class EventHttpServer::Loop {
public:
    explicit Loop(EventHttpServer& server);

    void wake() { inbox_->wake(); }
    // From any thread: a newcomer from `key` (of `network`, when that is
    // full) found no room elsewhere.
    void wantRoom(const std::string& key, const std::string& network) { inbox_->wantRoom(key, network); }

    void run();

private:
    using Clock = std::chrono::steady_clock;
    enum class Phase { idle, reading, handling, writing };
    enum class Watch { none, read, readWrite, writeOnly };
    struct Connection {
        std::intptr_t handle;
        std::uint64_t id;
        std::string address;
        std::string key;  // the address's limit key
        int port;
        std::string network;  // its network's key
        QuotaTicket slot;
        QuotaTicket networkSlot;
        Phase phase = Phase::idle;
        Watch watching = Watch::none;
        Clock::time_point deadline;
        std::string in;
        std::string out;  // the answer's own bytes
        std::shared_ptr<const std::string> tail;  // then a body shared with others
        std::size_t sent = 0;  // of out and tail together
        QuotaTicket outCounted;  // out's bytes in the server's count
        std::size_t served = 0;
        bool closeAfter = false;
        bool ended = false;  // the client has sent all it will
    };

    void acceptSome();

    // False when every slot is taken; a connection from an address that
    // holds its share is closed at once, one from a network that holds its
    // share waits until `parkedUntil` (none: a moment from now) for room.
    // `firstLook`: the newcomer has not waited yet.
    bool admit(platform::TcpListener::Waiting& w, Clock::time_point parkedUntil = {}, bool firstLook = true);
    // Admits the newcomers that wait for room in their network.
    void admitParked();

    // Closes the oldest connection here that has not brought a whole
    // request, from an address that holds more than a newcomer from `key`
    // would, and for a slot of all at least half its share (of `network`,
    // unless that is empty); false when there is none.
    bool makeRoom(const std::string& key, const std::string& network);
    // Closes a newcomer beyond its address's or network's share, with a log
    // line once a minute per `logKey`.
    bool refuse(platform::TcpListener::Waiting& w, const std::string& logKey, const std::string& held);

    void pause(Clock::time_point until);

    void resumeAccepting(Clock::time_point now);

    void ready(const SocketPoller::Event& e);

    void readable(Connection& conn);

    // Serves each whole request that has arrived, one after the other.
    void serveRequests(Connection& conn);

    void dispatch(Connection& conn, const WireRequest& request);

    void handOver(Connection& conn, std::function<void(std::intptr_t)> to);

    void takePosts();

    void startWrite(Connection& conn, Outgoing answer);
    // The answer's bytes not yet sent, from `sent` on.
    std::pair<const char*, std::size_t> unsent(const Connection& conn) const;

    void flush(Connection& conn);

    void watch(Connection& conn, Watch what);

    void sweep(Clock::time_point now);

    void close(Connection& conn);

    EventHttpServer& server_;
    const Limits& limits_;
    std::shared_ptr<LoopInbox> inbox_;
    SocketPoller poller_;
    std::unordered_map<std::intptr_t, std::unique_ptr<Connection>> connections_;
    std::vector<platform::TcpListener::Waiting> waitingForSlot_;
    struct Parked {
        platform::TcpListener::Waiting waiting;
        Clock::time_point until;
    };
    std::vector<Parked> waitingForNetwork_;
    std::uint64_t lastId_ = 0;
    bool paused_ = false;
    Clock::time_point pausedUntil_;
    Clock::time_point lastSweep_ = Clock::now();
};

}  // namespace quorva
