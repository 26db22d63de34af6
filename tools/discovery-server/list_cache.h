// Encoded group lists, kept while their group stays the same: a list is
// encoded again only when a client has joined, left or changed, or when the
// kept one is older than `maxAge`. Every registration moves its client's
// time of last registration on, so a list is otherwise re-encoded on nearly
// every request of a busy group; the times shown are at most `maxAge` late.
// Where the table is shared with other instances, whose changes show no
// generation here, every list is kept for a short `maxAge` only.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quorva {

class ListCache {
public:
    using Clock = std::chrono::steady_clock;
    struct Listing {
        std::string body;  // as /peers sends it: the list and a closing line break
        std::string etag;
    };
    using Shared = std::shared_ptr<const Listing>;

    ListCache(Clock::duration maxAge, std::size_t capacity) : maxAge_(maxAge), capacity_(capacity) {}

    // The group's list as kept for this generation, if it is young enough.
    Shared find(const std::string& group, std::uint64_t generation, Clock::time_point now);
    void keep(const std::string& group, std::uint64_t generation, Shared listing, Clock::time_point now);
    // The group's list has changed here.
    void forget(const std::string& group);
    // Nothing kept can be trusted any more (the table failed).
    void clear();

private:
    struct Entry {
        std::uint64_t generation;
        Clock::time_point built;
        Shared listing;
    };

    Clock::duration maxAge_;
    std::size_t capacity_;
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace quorva
