// Counts what each key (a source address, a device) holds, with a cap per
// key and one in total, so one address can never fill the shared cap.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "relay/relay_protocol.h"

namespace quorva::relay {

class CappedCounter {
public:
    // `perKeyRefusal` is what a key over its own cap is told; the total
    // gives `relayFull`.
    CappedCounter(std::uint64_t perKey, std::uint64_t total, Refusal perKeyRefusal)
        : perKey_(perKey), total_(total), perKeyRefusal_(perKeyRefusal) {}

    // Counts one for `key`, or says why not.
    std::optional<Refusal> take(const std::string& key);
    void give(const std::string& key);
    // Moves one count of `from` to `to` (room one key makes for another).
    void move(const std::string& from, const std::string& to);
    std::uint64_t total() const;
    std::uint64_t heldBy(const std::string& key) const;
    // The key that holds the most, with its count; none when nothing is held.
    std::optional<std::pair<std::string, std::uint64_t>> largestHolder() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::uint64_t> held_;
    std::uint64_t count_ = 0;
    std::uint64_t perKey_;
    std::uint64_t total_;
    Refusal perKeyRefusal_;
};

// One count held until it goes out of scope.
class CountHeld {
public:
    CountHeld() = default;
    CountHeld(CappedCounter* counter, std::string key) : counter_(counter), key_(std::move(key)) {}
    CountHeld(CountHeld&& other) noexcept : counter_(other.counter_), key_(std::move(other.key_)) {
        other.counter_ = nullptr;
    }
    CountHeld& operator=(CountHeld&& other) noexcept {
        release();
        counter_ = other.counter_;
        key_ = std::move(other.key_);
        other.counter_ = nullptr;
        return *this;
    }
    ~CountHeld() { release(); }
    void release() {
        if (counter_) counter_->give(key_);
        counter_ = nullptr;
    }
    // The count now belongs to `key`.
    void moveTo(const std::string& key) {
        if (counter_) counter_->move(key_, key);
        key_ = key;
    }

private:
    CappedCounter* counter_ = nullptr;
    std::string key_;
};

// Takes one count as a CountHeld, or the refusal.
inline std::optional<Refusal> hold(CappedCounter& counter, const std::string& key, CountHeld& out) {
    if (auto refused = counter.take(key)) return refused;
    out = CountHeld(&counter, key);
    return std::nullopt;
}

}  // namespace quorva::relay
