#include "core/connection_threads.h"

#include <algorithm>

namespace quorva {

ConnectionThreads::ConnectionThreads(Options options)
    : options_(std::move(options)),
      quota_(std::max<std::size_t>(options_.perAddress, 1), std::max<std::size_t>(options_.total, 1)),
      refusalReported_(options_.reportInterval) {
    // Made while threads are still to be had.
    if (options_.withoutThread == WithoutThread::standby) standby_ = std::thread([this] { runStandby(); });
}

ConnectionThreads::~ConnectionThreads() {
    stop();
    if (standby_.joinable()) standby_.join();
}

bool ConnectionThreads::run(const std::string& address, std::function<void()> serve, const RefusalReport& report) {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return false;
    }
    auto grant = takeTicket(quota_, address);
    if (grant.refusal != Refusal::none) {
        if (report && refusalReported_.due(address)) report(grant.refusal);
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        // stop() came meanwhile.
        if (stopped_) return false;
        ++running_;
    }
    // The slot goes back as soon as the connection is served; what `serve`
    // owns is gone before the connection counts as ended.
    auto slot = std::make_shared<QuotaTicket>(std::move(grant.ticket));
    auto task = std::make_shared<std::function<void()>>([slot, serve = std::move(serve)]() mutable {
        serve();
        serve = nullptr;
        slot->release();
    });
    joinEnded();
    try {
        startPooled(task);
        return true;
    } catch (const std::system_error& e) {
        if (options_.noThread) options_.noThread(e);
        switch (options_.withoutThread) {
            case WithoutThread::standby: {
                std::lock_guard lock(mutex_);
                standbyQueue_.push_back(std::move(task));
                changed_.notify_all();
                return true;
            }
            case WithoutThread::drop:
                break;
        }
        // Dropped unserved: its slot and everything it owns go now.
        task.reset();
        slot.reset();
        std::lock_guard lock(mutex_);
        --running_;
        changed_.notify_all();
        return false;
    }
}

void ConnectionThreads::finish(const Task& task) {
    (*task)();
    *task = nullptr;
    // Notified under the lock: a waiter that then destroys this object can
    // only do so after the lock is given back, and nothing here follows.
    std::lock_guard lock(mutex_);
    --running_;
    changed_.notify_all();
}

void ConnectionThreads::startPooled(const Task& task) {
    // Under the lock, so that the thread finds its own handle set when it
    // ends; it takes the lock only then.
    std::lock_guard lock(mutex_);
    auto self = pool_.emplace(pool_.end());
    try {
        *self = std::thread([this, self, task]() mutable { runPooled(self, std::move(task)); });
    } catch (...) {
        pool_.erase(self);
        throw;
    }
}

void ConnectionThreads::joinEnded() {
    std::list<std::thread> ended;
    {
        std::lock_guard lock(mutex_);
        ended.swap(ended_);
    }
    for (auto& thread : ended) thread.join();
}

void ConnectionThreads::runPooled(std::list<std::thread>::iterator self, Task task) {
    (*task)();
    *task = nullptr;
    task.reset();
    // Handed over to be joined; notified under the lock, as in finish():
    // stop() waits for this and nothing here follows.
    std::lock_guard lock(mutex_);
    --running_;
    ended_.splice(ended_.end(), pool_, self);
    changed_.notify_all();
}

void ConnectionThreads::runStandby() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return closing_ || !standbyQueue_.empty(); });
        if (standbyQueue_.empty()) return;
        auto task = std::move(standbyQueue_.front());
        standbyQueue_.pop_front();
        lock.unlock();
        finish(task);
        lock.lock();
    }
}

void ConnectionThreads::waitIdle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return running_ == 0; });
}

bool ConnectionThreads::waitIdleFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return running_ == 0; });
}

void ConnectionThreads::stop() {
    {
        std::unique_lock lock(mutex_);
        stopped_ = true;
        changed_.wait(lock, [&] { return running_ == 0 && pool_.empty(); });
        // No connection comes any more: the standby thread ends too.
        closing_ = true;
        changed_.notify_all();
    }
    joinEnded();
}

bool ConnectionThreads::waitForRoom(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return running_ < options_.total; });
}

std::size_t ConnectionThreads::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

}  // namespace quorva
