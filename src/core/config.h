// The live settings. They start from the storage folder's ".settings.json"
// (or the defaults), and every change by the user is saved there.
#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace quorva {

struct Config {
    std::string PeerName = "Virel-Client";
    std::string GroupID = "MasterOfTheUniverse";
    std::int64_t Port = 12345;
    std::string DiscoveryURL;
    bool LocalDiscovery = true;
};

// `config` guarded by `configLock`. Readers copy what they need; nobody keeps
// a reference beyond the lock.
class Settings {
public:
    explicit Settings(Config defaults) : config_(std::move(defaults)) {}

    Config read() const {
        std::shared_lock lock(configLock_);
        return config_;
    }
    void replace(Config next) {
        std::unique_lock lock(configLock_);
        config_ = std::move(next);
    }
    // Changes fields in one write section.
    template <typename Change>
    void update(Change change) {
        std::unique_lock lock(configLock_);
        change(config_);
    }
    void setPort(std::int64_t port) {
        std::unique_lock lock(configLock_);
        config_.Port = port;
    }
    // Writes `port` only while the setting still holds `expected`, so a
    // change made meanwhile is kept. Returns whether it wrote.
    bool setPortIf(std::int64_t expected, std::int64_t port) {
        std::unique_lock lock(configLock_);
        if (config_.Port != expected) return false;
        config_.Port = port;
        return true;
    }

private:
    mutable std::shared_mutex configLock_;
    Config config_;
};

// The wire name this client writes into every packet.
inline std::string wireName(const std::string& peerName) { return peerName + " Gateway"; }

}  // namespace quorva
