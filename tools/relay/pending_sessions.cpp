/*
 * Brings two threads together over a map from token to link, under one mutex. open comes first;
 * then the sender's thread blocks in await while another thread calls deliver. await removes the
 * entry, so a late deliver finds nothing.
 */
#include "pending_sessions.h"

#include <array>
#include <cstdint>

#include "platform/platform.h"
#include "relay/relay_protocol.h"

namespace quorva::relay {

std::optional<std::string> PendingSessions::open() {
    std::array<std::uint8_t, tokenBytes> raw{};
    if (!platform::secureRandomBytes(raw)) return std::nullopt;
    auto token = toHex(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
    std::lock_guard lock(mutex_);
    if (!waiting_.try_emplace(token).second) return std::nullopt;
    return token;
}

bool PendingSessions::deliver(const std::string& token, RelayLink& link) {
    {
        std::lock_guard lock(mutex_);
        auto it = waiting_.find(token);
        // A second link for the same token is turned down too. link is moved from only on success,
        // so the caller can still answer on it.
        if (it == waiting_.end() || it->second.data) return false;
        it->second.data = std::move(link);
    }
    // Waiters for different tokens share this condition variable, so waking just one could wake
    // the wrong session.
    arrived_.notify_all();
    return true;
}

std::optional<RelayLink> PendingSessions::await(const std::string& token,
                                                std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    arrived_.wait_until(lock, deadline, [&] {
        auto it = waiting_.find(token);
        return it == waiting_.end() || it->second.data.has_value();
    });
    auto it = waiting_.find(token);
    if (it == waiting_.end()) return std::nullopt;
    auto data = std::move(it->second.data);
    waiting_.erase(it);
    return data;
}

}  // namespace quorva::relay
