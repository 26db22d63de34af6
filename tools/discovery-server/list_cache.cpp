/*
 * Keeps one encoded list per group behind a mutex, handing out shared pointers so that a list in
 * use outlives its replacement or removal.
 */
#include "list_cache.h"

namespace quorva {

ListCache::Shared ListCache::find(const std::string& group, std::uint64_t generation, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(group);
    // A list exactly maxAge_ old already counts as too old.
    if (it == entries_.end() || it->second.generation != generation || now - it->second.built >= maxAge_) return nullptr;
    return it->second.listing;
}

void ListCache::keep(const std::string& group, std::uint64_t generation, Shared listing, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    // A group already kept can be replaced even when the cache is full; only a new group needs
    // room.
    if (entries_.size() >= capacity_ && !entries_.count(group)) {
        // Only lists asked for within maxAge are worth keeping.
        std::erase_if(entries_, [&](const auto& entry) { return now - entry.second.built >= maxAge_; });
        // With every entry still young, the new list is simply not kept.
        if (entries_.size() >= capacity_) return;
    }
    entries_.insert_or_assign(group, Entry{generation, now, std::move(listing)});
}

void ListCache::forget(const std::string& group) {
    std::lock_guard lock(mutex_);
    entries_.erase(group);
}

void ListCache::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

}  // namespace quorva
