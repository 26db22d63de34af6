// cpp-httplib's server as the discovery server needs it on an open network:
// each connection runs on a thread of its own, so slow clients never starve
// the others, but only so many at a time, and only a few from one source
// address (further ones from it are closed at once); a request must have arrived whole
// within a fixed time, however slowly its bytes trickle in (the library's
// read timeout counts per read, so a byte a second would hold a connection
// for good); and the port is never shared with another live server.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "core/connection_threads.h"
#include "core/http_answer.h"

namespace quorva {

// Writes a handler's answer into the library's response.
void writeAnswer(httplib::Response& res, HttpAnswer answer);

class BoundedHttpServer : public httplib::Server {
public:
    struct Limits {
        std::size_t maxConnections = 256;  // from all addresses; further ones wait in the listen queue
        std::size_t maxConnectionsPerAddress = 16;  // further ones from that address are closed at once
        std::chrono::milliseconds requestLimit{10000};
        int listenBacklog = 128;
    };

    // `log` hears of refused connections, once a minute per address at most.
    explicit BoundedHttpServer(Limits limits, std::function<void(const std::string&)> log = {});

    // Binds host:port (0: the OS chooses); the port bound, or 0 when the
    // port is taken or not allowed.
    int bindPort(const std::string& host, int port);

    // Called by a handler: once the handler has returned, the request's
    // connection leaves its thread, which goes back to serving others, and
    // its socket goes to `to`, which answers and closes it; whatever the
    // handler's response holds is not sent. False when the connection is
    // not one this server serves.
    using Taker = std::function<void(std::intptr_t socket)>;
    bool takeConnection(const httplib::Request& req, Taker to);

private:
    // Runs on the accept loop: serves the connection on a thread of its own,
    // or closes it at once when its address holds its share of connections.
    bool process_and_close_socket(socket_t sock) override;
    void serve(socket_t sock);
    bool stopping() const { return svr_sock_ == INVALID_SOCKET; }

    Limits limits_;
    std::function<void(const std::string&)> log_;
    ConnectionThreads threads_;
    // The connections being served, by the other side's address and port,
    // so that a handler can take its own.
    std::mutex servedMutex_;
    std::map<std::pair<std::string, int>, std::function<void(Taker)>> served_;
};

}  // namespace quorva
