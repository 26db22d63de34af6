#include "capped_counter.h"

namespace quorva::relay {

std::optional<Refusal> CappedCounter::take(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto& held = held_[key];
    if (held >= perKey_) return perKeyRefusal_;
    if (count_ >= total_) {
        if (held == 0) held_.erase(key);
        return Refusal::relayFull;
    }
    ++held;
    ++count_;
    return std::nullopt;
}

void CappedCounter::give(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = held_.find(key);
    if (it == held_.end()) return;
    --count_;
    if (--it->second == 0) held_.erase(it);
}

std::uint64_t CappedCounter::total() const {
    std::lock_guard lock(mutex_);
    return count_;
}

}  // namespace quorva::relay
