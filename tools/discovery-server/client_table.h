// The table of registered clients as the discovery server uses it: in the
// server's memory (one instance), or in Redis (any number of instances that
// share it). Both keep the rules of client_registry.h. A call fails only
// when the table lives elsewhere and cannot be reached; the server then
// answers 503. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "discovery/discovered_peer.h"
#include "platform/error.h"

namespace quorva {

enum class ClientVerdict { accepted, claimed, addressFull, networkFull, groupFull, full };

// The caps a table keeps, wherever it lives. When the table is full, a
// newcomer takes the place of a client whose address (limit key) holds more
// ids than the newcomer's would: first one that never passed the
// reachability check, of the fullest such address, then the least recently
// registered of the fullest address. So a few addresses that fill the table
// cannot keep anybody else out; equal shares leave the table full.
struct ClientLimits {
    std::chrono::seconds expiry{90};
    std::size_t perAddress = 64;  // ids one source address has registered
    std::size_t perGroup = 256;
    std::size_t total = 4096;
    // Ids registered from one network (an IPv4 /24, an IPv6 /48): far more
    // than the hosts of one office register.
    std::size_t perNetwork = 1024;
};

class ClientTable {
public:
    using Clock = std::chrono::steady_clock;
    using Groups = std::vector<std::pair<std::string, std::vector<DiscoveredPeer>>>;

    virtual ~ClientTable() = default;

    // Whether `source` may register `id` into `group` now; stores nothing.
    virtual Result<ClientVerdict> admit(const std::string& group, const std::string& id, const std::string& source,
                                        Clock::time_point now) = 0;
    // Stores the registration when admit() still allows it.
    virtual Result<ClientVerdict> store(const std::string& group, DiscoveredPeer peer, const std::string& source,
                                        Clock::time_point now) = 0;
    virtual Result<std::vector<DiscoveredPeer>> members(const std::string& group, Clock::time_point now) = 0;
    // Every group with its members, by name.
    virtual Result<Groups> all(Clock::time_point now) = 0;
    // Registrations held, expired ones included until they are evicted.
    virtual Result<std::size_t> size() = 0;
    // A number that changes whenever the group's list changes in more than
    // its members' times of last registration, so that an encoded list can
    // be kept while it stays; none where the table is shared with other
    // instances, whose changes this one does not see.
    virtual std::optional<std::uint64_t> listGeneration(const std::string& /*group*/, Clock::time_point /*now*/) {
        return std::nullopt;
    }
    // Whether the table answers now (asks it: a load balancer's check).
    virtual bool reachable() = 0;
    // Whether the last attempt to reach the table failed (asks nobody).
    virtual bool lost() const = 0;
};

}  // namespace quorva
