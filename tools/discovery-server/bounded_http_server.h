// cpp-httplib's server as the discovery server needs it on an open network:
// each connection runs on a thread of its own, so slow clients never starve
// the others, but only so many at a time; a request must have arrived whole
// within a fixed time, however slowly its bytes trickle in (the library's
// read timeout counts per read, so a byte a second would hold a connection
// for good); and the port is never shared with another live server.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace quorva {

class BoundedHttpServer : public httplib::Server {
public:
    struct Limits {
        std::size_t maxConnections = 256;  // further ones wait in the listen queue
        std::chrono::milliseconds requestLimit{10000};
        int listenBacklog = 128;
    };

    explicit BoundedHttpServer(Limits limits);

    // Binds host:port (0: the OS chooses); the port bound, or 0 when the
    // port is taken or not allowed.
    int bindPort(const std::string& host, int port);

private:
    bool process_and_close_socket(socket_t sock) override;

    Limits limits_;
};

}  // namespace quorva
