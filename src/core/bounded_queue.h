// A queue of texts with a fixed capacity whose producers never wait: a push
// into a full queue drops the item. One consumer waits for items, with a
// time limit, until the queue is closed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace quorva {

class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

    // False when the item was dropped (queue full or closed).
    bool tryPush(std::string item) {
        {
            std::lock_guard lock(mutex_);
            if (closed_ || items_.size() >= capacity_) return false;
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
        return true;
    }

    enum class PopStatus { item, timeout, closed };

    // Waits up to `limit` for an item. A closed queue still hands out what it
    // holds only when `drainAfterClose` is set.
    PopStatus pop(std::string& out, std::chrono::steady_clock::duration limit,
                  bool drainAfterClose = false) {
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, limit, [&] { return closed_ || !items_.empty(); });
        if (closed_ && !(drainAfterClose && !items_.empty())) return PopStatus::closed;
        if (items_.empty()) return PopStatus::timeout;
        out = std::move(items_.front());
        items_.pop_front();
        return PopStatus::item;
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> items_;
    bool closed_ = false;
};

}  // namespace quorva
