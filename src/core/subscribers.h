// Listeners of one kind of message, such as the dashboard's queue for log
// lines and peer lists. Publishing never waits on a listener beyond its own
// call, and listeners must not block (they hand the message on).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace quorva {

template <typename Message>
class Subscribers {
public:
    using Listener = std::function<void(const Message&)>;
    using Id = std::uint64_t;

    Id subscribe(Listener listener) {
        std::lock_guard lock(mutex_);
        listeners_[++lastId_] = std::move(listener);
        return lastId_;
    }
    void unsubscribe(Id id) {
        std::lock_guard lock(mutex_);
        listeners_.erase(id);
    }
    // Calls every listener with `message`, outside the lock.
    void publish(const Message& message) const {
        std::map<Id, Listener> now;
        {
            std::lock_guard lock(mutex_);
            if (listeners_.empty()) return;
            now = listeners_;
        }
        for (const auto& [id, listener] : now) listener(message);
    }

private:
    mutable std::mutex mutex_;
    std::map<Id, Listener> listeners_;
    Id lastId_ = 0;
};

}  // namespace quorva
