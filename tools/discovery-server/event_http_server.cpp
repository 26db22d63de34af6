/*
 * Starts and ends the serving threads and passes a handler's outcome back to the loop that owns
 * the connection. serve() needs the listener_ that bind() sets; it gives each thread a Loop of its
 * own, lists it in loops_ and returns once all have ended. loopsMutex_ guards that list and
 * serving_, through which stop() and wantRoom() reach loops on other threads. Copies of a Reply
 * share one Pending, whose answered flag lets a single outcome through.
 */
#include "event_http_server.h"

#include <algorithm>

#include "platform/platform.h"
#include "serving_loop.h"

namespace quorva {


void EventHttpServer::Reply::answer(HttpAnswer answer, std::shared_ptr<const std::string> tail) const {
    auto& p = *pending_;
    // Tests and sets the flag in one step, so when two threads answer at once, the later answer is
    // dropped.
    if (p.answered.exchange(true)) return;
    if (p.runningHere()) {
        p.inbox->inlineAnswer = Outgoing{std::move(answer), std::move(tail)};
        return;
    }
    p.inbox->post({p.handle, p.id, Outgoing{std::move(answer), std::move(tail)}});
}

void EventHttpServer::Reply::handOver(std::function<void(std::intptr_t)> to) const {
    auto& p = *pending_;
    // The order of the tests matters: a call made too late returns before it sets the flag, so
    // answer() can still be used.
    if (!p.runningHere() || p.answered.exchange(true)) return;
    p.inbox->handOverTo = std::move(to);
}

EventHttpServer::EventHttpServer(Limits limits, Handler handler, std::function<void(const std::string&)> log)
    : limits_(limits),
      handler_(std::move(handler)),
      log_(std::move(log)),
      quota_(std::max<std::size_t>(limits_.maxConnectionsPerAddress, 1), std::max<std::size_t>(limits_.maxConnections, 1)),
      networks_(std::max<std::size_t>(limits_.maxConnectionsPerNetwork, 1), std::max<std::size_t>(limits_.maxConnections, 1)),
      output_(std::max<std::size_t>(limits_.ownOutput, 1) * std::max<std::size_t>(limits_.maxConnectionsPerAddress, 1),
              std::max<std::size_t>(limits_.totalOwnOutput, 1)) {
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
        // loops_ holds plain pointers to these stack objects; each is taken out under the mutex
        // before its Loop is destroyed.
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

void EventHttpServer::wantRoom(const Loop& from, const std::string& key, const std::string& network) {
    std::lock_guard lock(loopsMutex_);
    for (auto* loop : loops_)
        if (loop != &from) loop->wantRoom(key, network);
}

void EventHttpServer::stop() {
    std::unique_lock lock(loopsMutex_);
    stopping_ = true;
    for (auto* loop : loops_) loop->wake();
    // Waiting releases loopsMutex_, which the loops need to leave the list and serve() needs to
    // clear serving_.
    served_.wait(lock, [this] { return !serving_; });
    listener_.reset();
}

}  // namespace quorva
