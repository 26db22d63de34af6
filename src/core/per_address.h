// Limits that hold for each source address first and for all addresses
// together second, so one host on the network can never fill a shared cap:
// counted slots (connections, waiting requests, bytes held), a rate per
// address, and a log line at most once per address and interval.
//
// Every table here keeps at most `maxTrackedAddresses` addresses: entries
// that hold nothing are forgotten first, so an attacker who changes its
// address every time cannot make the tables grow without bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/limit_key.h"

namespace quorva {

inline constexpr std::size_t maxTrackedAddresses = 4096;

// The address part of "address:port" ("[v6]:port" gives the v6 address
// without brackets); a text without a port comes back as it is.
std::string hostOfEndpoint(std::string_view endpoint);

// Amounts (a count, or bytes) held per address under a cap per address and
// a cap for all. Thread-safe.
class AddressQuota {
public:
    enum class Refusal { none, address, total };

    AddressQuota(std::uint64_t perAddress, std::uint64_t total) : perAddress_(perAddress), total_(total) {}

    // Takes `amount` for `address` when both caps leave room.
    Refusal take(const std::string& address, std::uint64_t amount = 1);
    // The same, waiting until `deadline` for what others give back; refused
    // at once when `amount` could never fit.
    Refusal takeBy(const std::string& address, std::uint64_t amount, std::chrono::steady_clock::time_point deadline);
    // Gives back what take() granted.
    void give(const std::string& address, std::uint64_t amount = 1);

    std::uint64_t heldBy(const std::string& address) const;
    std::uint64_t held() const;

private:
    std::uint64_t perAddress_;
    std::uint64_t total_;
    Refusal takeLocked(const std::string& address, std::uint64_t amount);

    mutable std::mutex mutex_;
    std::condition_variable given_;
    std::map<std::string, std::uint64_t, std::less<>> byAddress_;
    std::uint64_t held_ = 0;
};

// What AddressQuota granted, given back when this goes out of scope.
class QuotaTicket {
public:
    QuotaTicket() = default;
    QuotaTicket(AddressQuota& quota, std::string address, std::uint64_t amount)
        : quota_(&quota), address_(std::move(address)), amount_(amount) {}
    ~QuotaTicket() { release(); }
    QuotaTicket(QuotaTicket&& other) noexcept { *this = std::move(other); }
    QuotaTicket& operator=(QuotaTicket&& other) noexcept;
    QuotaTicket(const QuotaTicket&) = delete;
    QuotaTicket& operator=(const QuotaTicket&) = delete;

    void release();

private:
    AddressQuota* quota_ = nullptr;
    std::string address_;
    std::uint64_t amount_ = 0;
};

// Takes `amount` and hands it back as a ticket; an empty ticket and the
// refusal when a cap is full.
struct QuotaGrant {
    AddressQuota::Refusal refusal;
    QuotaTicket ticket;
};
QuotaGrant takeTicket(AddressQuota& quota, const std::string& address, std::uint64_t amount = 1);
// takeTicket() that waits until `deadline` for room.
QuotaGrant takeTicketBy(AddressQuota& quota, const std::string& address, std::uint64_t amount,
                        std::chrono::steady_clock::time_point deadline);

// A token bucket per address: up to `burst` events at once, refilled at
// `perSecond`. Thread-safe.
class AddressRate {
public:
    using Clock = std::chrono::steady_clock;

    AddressRate(double perSecond, double burst) : perSecond_(perSecond), burst_(burst) {}

    // Whether one more event from `address` is allowed now; counts it if so.
    bool allow(const std::string& address, Clock::time_point now = Clock::now());

private:
    struct Bucket {
        double tokens;
        Clock::time_point updated;
    };
    void forgetFullBuckets(Clock::time_point now);

    double perSecond_;
    double burst_;
    std::mutex mutex_;
    std::map<std::string, Bucket, std::less<>> buckets_;
};

// Says yes at most once per key and interval: for log lines about refusals,
// so a flood from one address leaves one line a minute, not thousands.
// Thread-safe.
class OncePer {
public:
    using Clock = std::chrono::steady_clock;

    explicit OncePer(Clock::duration interval) : interval_(interval) {}

    bool due(const std::string& key, Clock::time_point now = Clock::now());

private:
    Clock::duration interval_;
    std::mutex mutex_;
    std::map<std::string, Clock::time_point, std::less<>> last_;
};

}  // namespace quorva
