// Device identity and this machine's addresses.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace quorva {

// A random version-4 UUID in lower-case hex; "zentari-default-uuid" when the
// random source fails.
std::string generateUUID();

class ActivityLog;
class DamagedFiles;

// Reads ".device_uuid" from the storage folder (trimmed), or makes a new
// identifier and writes it there (durably; a failed write is logged). A
// damaged file (unreadable, empty, control characters, a cut UUID) is kept
// aside through `damaged`; the identifier then comes from the stored
// certificate when key and certificate are intact, else it is new, and the
// log line says which.
std::string loadOrCreateDeviceUUID(const std::filesystem::path& storageFolder, DamagedFiles& damaged,
                                   ActivityLog& log);

// The first non-loopback IPv4 interface address, else "127.0.0.1".
std::string findLocalIP();
std::string chooseLocalIP(const std::optional<std::vector<platform::InterfaceAddress>>& addresses);

// GET on the lookup service; the trimmed body, or "" on any failure. The
// whole exchange is limited to `limit`.
std::string fetchPublicIP(const std::string& lookupURL,
                          std::chrono::milliseconds limit = std::chrono::milliseconds(4000));

// localIP and publicIP, each replaced as a whole while others read them.
class Addresses {
public:
    std::string localIP() const {
        std::lock_guard lock(mutex_);
        return localIP_;
    }
    std::string publicIP() const {
        std::lock_guard lock(mutex_);
        return publicIP_;
    }
    // Each returns whether the address changed.
    bool setLocalIP(std::string ip) {
        std::lock_guard lock(mutex_);
        if (ip == localIP_) return false;
        localIP_ = std::move(ip);
        return true;
    }
    bool setPublicIP(std::string ip) {
        std::lock_guard lock(mutex_);
        if (ip == publicIP_) return false;
        publicIP_ = std::move(ip);
        return true;
    }

private:
    mutable std::mutex mutex_;
    std::string localIP_ = "127.0.0.1";
    std::string publicIP_ = "127.0.0.1";
};

std::string trimWhitespace(std::string_view text);

}  // namespace quorva
