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
    // Watches the socket for writing only (its reading side has ended).
    void watchWriteOnly(std::intptr_t handle);
    // A listening socket that the pollers of several threads watch: where
    // the OS can, one of them is woken per connection, not all.
    void watchShared(std::intptr_t handle);
    void forget(std::intptr_t handle);
    // The sockets that are ready, after waiting up to `limit` for one or for
    // wake().
    std::vector<Event> wait(std::chrono::milliseconds limit);
    // Ends the current or next wait() at once; from any thread.
    void wake();

private:
    int fd_ = -1;                                // the epoll instance, where there is one
    std::intptr_t wakeHandle_ = -1;              // an eventfd, or a UDP socket that sends to itself
    enum Interest { reading = 1, writing = 2 };
    std::map<std::intptr_t, int> watched_;       // handle -> Interest bits
    void setInterest(std::intptr_t handle, int interest);
};

}  // namespace quorva
