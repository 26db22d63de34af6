// What the outbound subsystem needs from the rest of the engine.
#pragma once

#include <string>

namespace quorva {

class ActivityLog;
class Addresses;
class DiscoveryClient;
class Settings;

struct OutboundServices {
    ActivityLog& log;
    Settings& settings;
    Addresses& addresses;
    const DiscoveryClient& discovery;
    const std::string& deviceUUID;
};

}  // namespace quorva
