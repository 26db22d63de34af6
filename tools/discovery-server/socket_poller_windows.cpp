/*
 * Watches sockets with WSAPoll, which keeps nothing between calls: the map of handles is the whole
 * state, and each wait builds its array from it. Changing what is watched therefore touches only
 * the map and takes effect at the next wait. A wake-up is a datagram that stays queued until a
 * wait drains it, so one sent between two waits is not lost.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <thread>

#include "socket_poller.h"

namespace quorva {

// The wake-up is a UDP socket on the loopback address that sends a datagram
// to itself: WSAPoll watches sockets only.
SocketPoller::SocketPoller() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof self;
    // Binding to port 0 lets the system choose; getsockname then puts the chosen port into `self`,
    // and connecting to it lets wake() send without an address.
    if (s == INVALID_SOCKET || ::bind(s, reinterpret_cast<sockaddr*>(&self), size) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&self), &size) != 0 ||
        ::connect(s, reinterpret_cast<sockaddr*>(&self), size) != 0) {
        if (s != INVALID_SOCKET) ::closesocket(s);
        ::WSACleanup();
        // wakeHandle_ stays -1, which tells wait() and wake() to do without the socket and the
        // destructor that Winsock is already released.
        return;
    }
    // Without non-blocking mode the draining loop in wait() would hang once the queue is empty.
    u_long yes = 1;
    ::ioctlsocket(s, FIONBIO, &yes);
    wakeHandle_ = static_cast<std::intptr_t>(s);
}

SocketPoller::~SocketPoller() {
    if (wakeHandle_ == -1) return;
    ::closesocket(static_cast<SOCKET>(wakeHandle_));
    ::WSACleanup();
}

void SocketPoller::watch(std::intptr_t handle, bool forWrite) { setInterest(handle, reading | (forWrite ? writing : 0)); }

void SocketPoller::watchWriteOnly(std::intptr_t handle) { setInterest(handle, writing); }

void SocketPoller::setInterest(std::intptr_t handle, int interest) { watched_[handle] = interest; }

// Plain reading interest: several pollers may report the same newcomer.
void SocketPoller::watchShared(std::intptr_t handle) { watched_[handle] = reading; }

void SocketPoller::forget(std::intptr_t handle) { watched_.erase(handle); }

std::vector<SocketPoller::Event> SocketPoller::wait(std::chrono::milliseconds limit) {
    std::vector<Event> ready;
    std::vector<WSAPOLLFD> fds;
    if (wakeHandle_ != -1) fds.push_back({static_cast<SOCKET>(wakeHandle_), POLLRDNORM, 0});
    for (const auto& [handle, interest] : watched_)
        fds.push_back({static_cast<SOCKET>(handle),
                       static_cast<SHORT>(((interest & reading) ? POLLRDNORM : 0) | ((interest & writing) ? POLLWRNORM : 0)), 0});
    if (fds.empty()) {
        // WSAPoll fails at once on an empty set.
        std::this_thread::sleep_for(limit);
        return ready;
    }
    int n = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), static_cast<INT>(limit.count()));
    // On a timeout n is 0 and on failure -1; either way the array is skipped.
    for (int i = 0; n > 0 && i < static_cast<int>(fds.size()); ++i) {
        const auto e = fds[i].revents;
        if (e == 0) continue;
        if (static_cast<std::intptr_t>(fds[i].fd) == wakeHandle_) {
            char drained[64];
            while (::recv(fds[i].fd, drained, sizeof drained, 0) > 0) {}
            continue;
        }
        // WSAPoll reports POLLHUP and POLLERR without being asked, so a write-only socket can come
        // back readable.
        ready.push_back({static_cast<std::intptr_t>(fds[i].fd), (e & (POLLRDNORM | POLLHUP | POLLERR)) != 0,
                         (e & POLLWRNORM) != 0});
    }
    return ready;
}

void SocketPoller::wake() {
    if (wakeHandle_ == -1) return;
    const char one = 1;
    ::send(static_cast<SOCKET>(wakeHandle_), &one, 1, 0);
}

}  // namespace quorva
