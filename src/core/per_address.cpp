/*
 * Keeps the per-address tables behind three limits: amounts held, events per second, and one yes
 * per interval. Each table has its own mutex. Amounts go through takeLocked(), and give() returns
 * them and wakes the callers waiting in takeBy(); takeTicket() and takeTicketBy() wrap a grant in
 * a QuotaTicket that calls give() when released. The quota must therefore outlive its tickets,
 * which hold a plain pointer to it.
 */
#include "core/per_address.h"

#include <algorithm>

namespace quorva {

std::string hostOfEndpoint(std::string_view endpoint) {
    if (!endpoint.empty() && endpoint.front() == '[') {
        auto close = endpoint.find(']');
        if (close != std::string_view::npos) return std::string(endpoint.substr(1, close - 1));
    }
    auto colon = endpoint.rfind(':');
    // More than one colon without brackets is a bare IPv6 address.
    if (colon == std::string_view::npos || endpoint.find(':') != colon) return std::string(endpoint);
    return std::string(endpoint.substr(0, colon));
}

AddressQuota::Refusal AddressQuota::take(const std::string& address, std::uint64_t amount) {
    std::lock_guard lock(mutex_);
    return takeLocked(address, amount);
}

AddressQuota::Refusal AddressQuota::takeBy(const std::string& address, std::uint64_t amount,
                                           std::chrono::steady_clock::time_point deadline) {
    if (amount > perAddress_) return Refusal::address;
    if (amount > total_) return Refusal::total;
    std::unique_lock lock(mutex_);
    Refusal refusal = takeLocked(address, amount);
    while (refusal != Refusal::none) {
        // One last try after the timeout, as room may have come while the lock was being taken
        // back.
        if (given_.wait_until(lock, deadline) == std::cv_status::timeout) return takeLocked(address, amount);
        refusal = takeLocked(address, amount);
    }
    return refusal;
}

AddressQuota::Refusal AddressQuota::takeLocked(const std::string& address, std::uint64_t amount) {
    auto it = byAddress_.find(address);
    std::uint64_t mine = it == byAddress_.end() ? 0 : it->second;
    // Written as a subtraction, since mine + amount could overflow; the first test keeps the
    // subtraction from wrapping. With a cap of 10, holding 8 and asking for 3 is refused because 8
    // > 7.
    if (amount > perAddress_ || mine > perAddress_ - amount) return Refusal::address;
    if (amount > total_ || held_ > total_ - amount) return Refusal::total;
    if (it == byAddress_.end()) {
        // Only addresses that hold something are kept, so the table is at
        // most as large as the total allows.
        byAddress_.emplace(address, amount);
    } else {
        it->second += amount;
    }
    held_ += amount;
    return Refusal::none;
}

void AddressQuota::give(const std::string& address, std::uint64_t amount) {
    std::lock_guard lock(mutex_);
    auto it = byAddress_.find(address);
    if (it == byAddress_.end()) return;
    // Capped at what the address holds, so giving back too much cannot wrap its count or held_
    // below zero.
    amount = std::min(amount, it->second);
    it->second -= amount;
    held_ -= amount;
    if (it->second == 0) byAddress_.erase(it);
    // Wakes everyone, because waiters may differ in address and amount and a single one woken
    // might still not fit.
    given_.notify_all();
}

std::uint64_t AddressQuota::heldBy(const std::string& address) const {
    std::lock_guard lock(mutex_);
    auto it = byAddress_.find(address);
    return it == byAddress_.end() ? 0 : it->second;
}

std::uint64_t AddressQuota::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

QuotaTicket& QuotaTicket::operator=(QuotaTicket&& other) noexcept {
    if (this != &other) {
        // What this ticket held goes back first, or it would stay counted; clearing the other's
        // pointer below keeps the moved amount from being given back twice.
        release();
        quota_ = other.quota_;
        address_ = std::move(other.address_);
        amount_ = other.amount_;
        other.quota_ = nullptr;
    }
    return *this;
}

void QuotaTicket::release() {
    if (quota_) quota_->give(address_, amount_);
    quota_ = nullptr;
}

QuotaGrant takeTicket(AddressQuota& quota, const std::string& address, std::uint64_t amount) {
    auto refusal = quota.take(address, amount);
    if (refusal != AddressQuota::Refusal::none) return {refusal, {}};
    return {refusal, QuotaTicket(quota, address, amount)};
}

QuotaGrant takeTicketBy(AddressQuota& quota, const std::string& address, std::uint64_t amount,
                        std::chrono::steady_clock::time_point deadline) {
    auto refusal = quota.takeBy(address, amount, deadline);
    if (refusal != AddressQuota::Refusal::none) return {refusal, {}};
    return {refusal, QuotaTicket(quota, address, amount)};
}

// A bucket that has refilled by now is the same as none, since allow() starts a new address at
// burst_, so erasing it changes no answer. Needs mutex_ held.
void AddressRate::forgetFullBuckets(Clock::time_point now) {
    for (auto it = buckets_.begin(); it != buckets_.end();) {
        double seconds = std::chrono::duration<double>(now - it->second.updated).count();
        if (it->second.tokens + seconds * perSecond_ >= burst_) it = buckets_.erase(it);
        else ++it;
    }
}

bool AddressRate::allow(const std::string& address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = buckets_.find(address);
    if (it == buckets_.end()) {
        if (buckets_.size() >= maxTrackedAddresses) forgetFullBuckets(now);
        // Still full of busy addresses: a new address waits like one whose
        // bucket is empty, so spreading over addresses gains nothing.
        if (buckets_.size() >= maxTrackedAddresses) return false;
        it = buckets_.emplace(address, Bucket{burst_, now}).first;
    }
    Bucket& b = it->second;
    double seconds = std::chrono::duration<double>(now - b.updated).count();
    // The refill stops at burst_, and a time earlier than the last adds nothing. With perSecond_ 2
    // and burst_ 5, 0.5 tokens become 2.5 after one second; one is taken and 1.5 stay.
    b.tokens = std::min(burst_, b.tokens + std::max(0.0, seconds) * perSecond_);
    b.updated = now;
    if (b.tokens < 1.0) return false;
    b.tokens -= 1.0;
    return true;
}

bool OncePer::due(const std::string& key, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = last_.find(key);
    if (it != last_.end()) {
        // A refusal leaves the stored time alone, so a steady flood still gets one yes per
        // interval.
        if (now - it->second < interval_) return false;
        it->second = now;
        return true;
    }
    if (last_.size() >= maxTrackedAddresses) {
        std::erase_if(last_, [&](const auto& entry) { return now - entry.second >= interval_; });
        // Every key spoke within the interval: say nothing for the newcomer.
        if (last_.size() >= maxTrackedAddresses) return false;
    }
    last_.emplace(key, now);
    return true;
}

}  // namespace quorva
