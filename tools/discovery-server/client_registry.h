// The clients registered with the discovery server, by group, held in memory
// until their registration expires. What one source address can do is
// limited, so that one host can neither fill the server nor push anybody
// else out:
// - a registration's texts are short (a client of ours sends far less);
// - one address has only so many ids registered at a time, a group holds
//   only so many clients, and the server so many in all;
// - an id belongs to the address that registered it first until its
//   registration expires: no other address can move it into another group
//   or point it at another address. A client whose address changes is
//   listed again once its old registration has expired;
// - when the table is full, a newcomer takes the place of a client of an
//   address that holds more (client_table.h).
// Not thread-safe: MemoryClientTable holds its lock around every call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client_table.h"
#include "core/per_address.h"
#include "discovery/discovered_peer.h"

namespace quorva {

// Longest text of a registration (group, id, name, addresses, one client
// name), and the most client names and bytes of client names it may carry.
inline constexpr std::size_t maxRegistrationText = 256;
inline constexpr std::size_t maxRegistrationClients = 16;
inline constexpr std::size_t maxRegistrationClientBytes = 512;

bool withinSizeLimits(const RegisterPayload& registration);

class ClientRegistry {
public:
    using Clock = std::chrono::steady_clock;

    using Limits = ClientLimits;
    using Verdict = ClientVerdict;

    explicit ClientRegistry(Limits limits);

    // Whether `source` may register `id` into `group` now; stores nothing.
    Verdict admit(const std::string& group, const std::string& id, const std::string& source, Clock::time_point now);
    // Stores the registration when admit() still allows it.
    Verdict store(const std::string& group, DiscoveredPeer peer, const std::string& source, Clock::time_point now);

    std::vector<DiscoveredPeer> members(const std::string& group, Clock::time_point now);
    // Every group with its members, by name.
    std::vector<std::pair<std::string, std::vector<DiscoveredPeer>>> all(Clock::time_point now);
    // Registrations held, expired ones included until they are evicted.
    std::size_t size() const { return groupOf_.size(); }
    // Changes when a client joins or leaves the group or changes anything
    // but its time of last registration; 0 for a group without clients.
    std::uint64_t listGeneration(const std::string& group, Clock::time_point now);

private:
    struct Entry {
        DiscoveredPeer peer;
        Clock::time_point seen;
        std::string owner;  // the source address that registered the id first
        QuotaTicket counted;  // the id's place in the counts per address and in all
        QuotaTicket network;  // and in the count of its network
    };
    using Group = std::map<std::string, Entry>;  // id -> entry
    using Ages = std::set<std::pair<Clock::time_point, std::string>>;  // (last seen, id), oldest first
    // The ids of one limit key, for making room in a full table.
    struct Held {
        Ages all;
        Ages unchecked;  // never passed the reachability check
    };

    const Entry* find(const std::string& id) const;
    void evictExpired(Clock::time_point now);
    // The client that gives way to a newcomer from `source` in a full table.
    std::optional<std::string> giveWayTo(const std::string& source) const;
    void index(const std::string& id, const Entry& entry);
    void unindex(const std::string& id, const Entry& entry);
    // Takes the client out of the table altogether.
    void remove(const std::string& id);
    void changed(const std::string& group) { generations_[group] = ++changes_; }

    Limits limits_;
    AddressQuota ids_;
    AddressQuota networks_;
    std::map<std::string, Held> byKey_;  // limit key of the owner -> its ids
    std::map<std::string, Group> groups_;       // group -> its clients
    std::map<std::string, std::string> groupOf_;  // id -> its group
    // Eviction looks only at what has expired, not at every client on every
    // request.
    Ages bySeen_;
    std::uint64_t changes_ = 0;
    std::map<std::string, std::uint64_t> generations_;  // group -> its last change, groups with clients only
};

}  // namespace quorva
