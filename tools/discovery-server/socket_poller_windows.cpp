#include <winsock2.h>

#include <thread>

#include "socket_poller.h"

namespace quorva {

SocketPoller::SocketPoller() = default;
SocketPoller::~SocketPoller() = default;

void SocketPoller::watch(std::intptr_t handle, bool forWrite) { watched_[handle] = forWrite; }

void SocketPoller::forget(std::intptr_t handle) { watched_.erase(handle); }

std::vector<SocketPoller::Event> SocketPoller::wait(std::chrono::milliseconds limit) {
    std::vector<Event> ready;
    if (watched_.empty()) {
        // WSAPoll fails at once on an empty set.
        std::this_thread::sleep_for(limit);
        return ready;
    }
    std::vector<WSAPOLLFD> fds;
    for (const auto& [handle, forWrite] : watched_)
        fds.push_back({static_cast<SOCKET>(handle), static_cast<SHORT>(POLLRDNORM | (forWrite ? POLLWRNORM : 0)), 0});
    int n = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), static_cast<INT>(limit.count()));
    for (int i = 0; n > 0 && i < static_cast<int>(fds.size()); ++i) {
        const auto e = fds[i].revents;
        if (e == 0) continue;
        ready.push_back({static_cast<std::intptr_t>(fds[i].fd), (e & (POLLRDNORM | POLLHUP | POLLERR)) != 0,
                         (e & POLLWRNORM) != 0});
    }
    return ready;
}

}  // namespace quorva
