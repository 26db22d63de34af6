// Many sockets watched by one thread: which of them can be read (data, the
// end of the stream or an error) or written now. epoll on Linux
// (socket_poller_epoll.cpp), WSAPoll on Windows (socket_poller_windows.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

namespace quorva {

class SocketPoller {
public:
    struct Event {
        std::intptr_t handle;
        bool readable;  // also: the other side closed, or an error waits
        bool writable;
    };

    SocketPoller();
    ~SocketPoller();
    SocketPoller(const SocketPoller&) = delete;
    SocketPoller& operator=(const SocketPoller&) = delete;

    // Watches the socket for reading, and for writing too when `forWrite`;
    // called again, it changes what is watched.
    void watch(std::intptr_t handle, bool forWrite);
    void forget(std::intptr_t handle);
    // The sockets that are ready, after waiting up to `limit` for one.
    std::vector<Event> wait(std::chrono::milliseconds limit);

private:
    int fd_ = -1;                                // the epoll instance, where there is one
    std::map<std::intptr_t, bool> watched_;      // handle -> watched for writing too
};

}  // namespace quorva
