// The client table in the server's own memory: one ClientRegistry under a
// lock. What it holds is gone when the process ends.
#pragma once

#include <mutex>

#include "client_registry.h"
#include "client_table.h"

namespace quorva {

class MemoryClientTable final : public ClientTable {
public:
    explicit MemoryClientTable(ClientLimits limits) : registry_(limits) {}

    Result<ClientVerdict> admit(const std::string& group, const std::string& id, const std::string& source,
                                Clock::time_point now) override;
    Result<ClientVerdict> store(const std::string& group, DiscoveredPeer peer, const std::string& source,
                                Clock::time_point now) override;
    Result<std::vector<DiscoveredPeer>> members(const std::string& group, Clock::time_point now) override;
    Result<Groups> all(Clock::time_point now) override;
    Result<std::size_t> size() override;
    std::optional<std::uint64_t> listGeneration(const std::string& group, Clock::time_point now) override;
    bool reachable() override { return true; }
    bool lost() const override { return false; }

private:
    std::mutex mutex_;
    ClientRegistry registry_;
};

}  // namespace quorva
