// What the outbound subsystem needs from the rest of the engine.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace quorva {

namespace platform {
class BufferShelf;
}

class ActivityLog;
class Broker;
class RunningTransfers;
class Addresses;
class PeerDirectory;
class Settings;
class DeviceTrust;

struct OutboundServices {
    ActivityLog& log;
    Settings& settings;
    Addresses& addresses;
    // Every peer known, from the discovery server and the local network.
    const PeerDirectory& discovery;
    const std::string& deviceUUID;
    Broker& broker;
    RunningTransfers& running;
    // Where an upload whose fields come after the file waits until sent.
    const std::filesystem::path& tempDir;
    // A send's whole exchange (writing the request, reading the reply).
    std::chrono::milliseconds sendExchangeLimit{60000};
    // This device's key, the pinned keys, and which peers speak TLS.
    DeviceTrust& trust;
    std::chrono::milliseconds tlsHandshakeTimeout{10000};
    // Keeps the last one-packet frame's pages for the next.
    platform::BufferShelf& buffers;
};

}  // namespace quorva
