/*
 * Watches sockets through one epoll instance, with an eventfd registered beside them so that
 * another thread can end a wait. The map of handles mirrors what the kernel was told and decides
 * whether a handle is added, changed or removed. Registration is level-triggered, so a socket left
 * unread is reported again by the next wait.
 */
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "socket_poller.h"

namespace quorva {

SocketPoller::SocketPoller() : fd_(::epoll_create1(EPOLL_CLOEXEC)) {
    wakeHandle_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = static_cast<int>(wakeHandle_);
    ::epoll_ctl(fd_, EPOLL_CTL_ADD, static_cast<int>(wakeHandle_), &ev);
}

SocketPoller::~SocketPoller() {
    if (fd_ >= 0) ::close(fd_);
    if (wakeHandle_ >= 0) ::close(static_cast<int>(wakeHandle_));
}

void SocketPoller::watch(std::intptr_t handle, bool forWrite) { setInterest(handle, reading | (forWrite ? writing : 0)); }

void SocketPoller::watchWriteOnly(std::intptr_t handle) { setInterest(handle, writing); }

void SocketPoller::setInterest(std::intptr_t handle, int interest) {
    epoll_event ev{};
    ev.events = ((interest & reading) ? EPOLLIN | EPOLLRDHUP : 0u) | ((interest & writing) ? EPOLLOUT : 0u);
    ev.data.fd = static_cast<int>(handle);
    // epoll takes a new handle only as ADD and a known one only as MOD. A closed handle must be
    // forgotten before its number is reused, or the new socket would get a MOD and go unwatched.
    auto [it, added] = watched_.insert_or_assign(handle, interest);
    ::epoll_ctl(fd_, added ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, static_cast<int>(handle), &ev);
}

void SocketPoller::watchShared(std::intptr_t handle) {
    // EPOLLEXCLUSIVE is allowed only with ADD, so a repeated call stops here.
    if (!watched_.insert_or_assign(handle, reading).second) return;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.fd = static_cast<int>(handle);
    ::epoll_ctl(fd_, EPOLL_CTL_ADD, static_cast<int>(handle), &ev);
}

void SocketPoller::forget(std::intptr_t handle) {
    if (watched_.erase(handle) == 0) return;
    ::epoll_ctl(fd_, EPOLL_CTL_DEL, static_cast<int>(handle), nullptr);
}

std::vector<SocketPoller::Event> SocketPoller::wait(std::chrono::milliseconds limit) {
    epoll_event events[256];
    int n = ::epoll_wait(fd_, events, 256, static_cast<int>(limit.count()));
    std::vector<Event> ready;
    // A failed or interrupted wait gives n = -1 and so an empty result.
    for (int i = 0; i < n; ++i) {
        if (events[i].data.fd == static_cast<int>(wakeHandle_)) {
            std::uint64_t count;
            while (::read(static_cast<int>(wakeHandle_), &count, sizeof count) > 0) {}
            continue;
        }
        const auto e = events[i].events;
        // Hang-ups and errors arrive unasked, so even a write-only socket can be reported
        // readable.
        ready.push_back({events[i].data.fd, (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0,
                         (e & EPOLLOUT) != 0});
    }
    return ready;
}

void SocketPoller::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(static_cast<int>(wakeHandle_), &one, sizeof one);
}

}  // namespace quorva
