/*
 * Keeps a count per key and their sum, both changed under one mutex so that they agree. A key's
 * entry is erased when its last count goes, so the map does not grow with keys long gone.
 */
#include "capped_counter.h"

namespace quorva::relay {

std::optional<Refusal> CappedCounter::take(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto& held = held_[key];
    if (held >= perKey_) return perKeyRefusal_;
    if (count_ >= total_) {
        // The lookup above created an entry for a new key; a refused one must not leave it behind.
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

// The sum stays the same and no cap is checked: with `from` at 1 and `to` at 2, `from` disappears
// and `to` holds 3.
void CappedCounter::move(const std::string& from, const std::string& to) {
    std::lock_guard lock(mutex_);
    auto it = held_.find(from);
    if (it == held_.end()) return;
    if (--it->second == 0) held_.erase(it);
    ++held_[to];
}

std::uint64_t CappedCounter::heldBy(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = held_.find(key);
    return it == held_.end() ? 0 : it->second;
}

std::optional<std::pair<std::string, std::uint64_t>> CappedCounter::largestHolder() const {
    std::lock_guard lock(mutex_);
    std::optional<std::pair<std::string, std::uint64_t>> largest;
    for (const auto& [key, count] : held_)
        if (!largest || count > largest->second) largest = std::make_pair(key, count);
    return largest;
}

std::uint64_t CappedCounter::total() const {
    std::lock_guard lock(mutex_);
    return count_;
}

}  // namespace quorva::relay
