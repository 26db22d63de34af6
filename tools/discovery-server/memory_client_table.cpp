/*
 * Passes each call on to one `ClientRegistry` while holding one mutex, so request threads take
 * turns. The lock covers a single call: between an `admit` and the `store` that follows, another
 * thread may change the registry.
 */
#include "memory_client_table.h"

namespace quorva {

Result<ClientVerdict> MemoryClientTable::admit(const std::string& group, const std::string& id,
                                               const std::string& source, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    return registry_.admit(group, id, source, now);
}

Result<ClientVerdict> MemoryClientTable::store(const std::string& group, DiscoveredPeer peer,
                                               const std::string& source, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    return registry_.store(group, std::move(peer), source, now);
}

Result<std::vector<DiscoveredPeer>> MemoryClientTable::members(const std::string& group, Clock::time_point now) {
    // The returned list is built before the guard releases the lock, so the caller can read it
    // without one.
    std::lock_guard lock(mutex_);
    return registry_.members(group, now);
}

Result<ClientTable::Groups> MemoryClientTable::all(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    return registry_.all(now);
}

Result<std::size_t> MemoryClientTable::size() {
    std::lock_guard lock(mutex_);
    return registry_.size();
}

std::optional<std::uint64_t> MemoryClientTable::listGeneration(const std::string& group, Clock::time_point now) {
    // Reading the generation takes the lock too, as another thread may be storing meanwhile.
    std::lock_guard lock(mutex_);
    return registry_.listGeneration(group, now);
}

}  // namespace quorva
