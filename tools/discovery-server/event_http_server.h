// The discovery server's HTTP layer. A few loop threads share the listening
// socket; each serves its connections itself, reading, answering and writing
// without blocking, so a connection costs no thread, slow clients hold up
// nobody, and a request is served where it was read. Only so many
// connections are served at a time, and only a few from one source address
// or network (further ones from it are closed at once). When all slots are
// taken, a newcomer takes the place of the oldest connection that has not
// brought a whole request, from an address that holds more than the
// newcomer would; without one, it waits until a slot is free. A request must have arrived whole within a fixed
// time from its first byte, however slowly its bytes trickle in.
//
// A handler answers through its Reply: at once (the usual case), later from
// any thread (when it waits for something, such as a reachability check),
// or by taking the connection's socket over for good.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/http_answer.h"
#include "core/per_address.h"
#include "http_wire.h"
#include "platform/socket.h"

namespace quorva {

class EventHttpServer {
public:
    struct Limits {
        std::size_t maxConnections = 256;           // from all addresses; further ones wait in the listen queue
        std::size_t maxConnectionsPerAddress = 16;  // further ones from that address are closed at once
        std::size_t maxConnectionsPerNetwork = 64;  // from one IPv4 /24 or IPv6 /48, the same
        std::chrono::milliseconds requestLimit{10000};  // from a request's first byte to its last
        std::chrono::milliseconds idleLimit{5000};      // for the next request on a kept-alive connection
        std::chrono::milliseconds writeLimit{10000};    // to write an answer out; a connection that
                                                        // does not read it by then is closed
        // Bytes of answers waiting to be written that are a connection's own
        // (a shared tail not counted): per connection and in all.
        std::size_t ownOutput = 1024 * 1024;
        std::size_t totalOwnOutput = 64 * 1024 * 1024;
        std::size_t requestsPerConnection = 100;
        int listenBacklog = 128;
        std::size_t loops = 4;
        WireLimits wire;
    };

    class Loop;
    struct Pending;

    // How a handler answers its request, exactly once.
    class Reply {
    public:
        explicit Reply(std::shared_ptr<Pending> pending) : pending_(std::move(pending)) {}
        // From any thread, now or later; the connection stays open for the
        // next request when the client asked for that. `tail`: a body shared
        // with other answers (a list), sent after answer.body and never
        // copied for this connection.
        void answer(HttpAnswer answer, std::shared_ptr<const std::string> tail = nullptr) const;
        // Only while the handler runs: the socket leaves the server once the
        // handler has returned, and goes to `to`, which answers and closes it.
        void handOver(std::function<void(std::intptr_t socket)> to) const;

    private:
        std::shared_ptr<Pending> pending_;
    };

    using Handler = std::function<void(const WireRequest& request, const Reply& reply)>;

    // `log` hears of refused connections, once a minute per address at most.
    EventHttpServer(Limits limits, Handler handler, std::function<void(const std::string&)> log);
    ~EventHttpServer();
    EventHttpServer(const EventHttpServer&) = delete;
    EventHttpServer& operator=(const EventHttpServer&) = delete;

    // Binds host:port (0: the OS chooses); the port bound, or 0 when the
    // port is taken or not allowed.
    int bind(const std::string& host, int port);
    // Serves on the calling thread and the other loops' threads until
    // stopped; false when nothing is bound.
    bool serve();
    // Ends serve(), closes every connection and waits for the loops; from
    // any thread, also before serve() has begun.
    void stop();

private:
    Limits limits_;
    Handler handler_;
    // Asks the other loops to close a connection for a newcomer from `key`
    // (of `network`, when that is full).
    void wantRoom(const Loop& from, const std::string& key, const std::string& network);

    std::function<void(const std::string&)> log_;
    AddressQuota quota_;
    AddressQuota networks_;
    AddressQuota output_;  // own bytes of answers waiting to be written
    OncePer refusalLogged_{std::chrono::minutes(1)};
    std::shared_ptr<platform::TcpListener> listener_;
    std::atomic<bool> stopping_{false};
    std::mutex loopsMutex_;
    std::condition_variable served_;
    bool serving_ = false;
    std::vector<Loop*> loops_;  // while serve() runs
};

}  // namespace quorva
