// What the peer subsystem needs from the rest of the engine, by reference.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace quorva {

namespace platform {
class BufferShelf;
}

class ActivityLog;
class ApprovalGate;
class Broker;
class Settings;
class History;
class PendingTransfers;
class RunningTransfers;
class StdLogger;
class PartialFiles;
class DeviceTrust;

// The progress an accepted streamed file owes: at least minBytes in every
// window, or the transfer ends.
struct StreamProgressRule {
    std::chrono::milliseconds window{30000};
    std::uint64_t minBytes = 64 << 10;
};

struct PeerServices {
    ActivityLog& log;
    Broker& broker;
    Settings& settings;
    History& history;
    PendingTransfers& pending;
    RunningTransfers& running;
    StdLogger& diagnostics;  // the standard logger, silent once the program runs
    const std::string& deviceUUID;
    const std::filesystem::path& downloadsDir;
    std::chrono::milliseconds approvalTimeout;
    PartialFiles& partials;
    StreamProgressRule streamProgress;
    // How long an accepted connection may take to deliver its next whole
    // packet (after it opened, or after its last packet) before it is closed.
    std::chrono::milliseconds idleTimeout;
    ApprovalGate& approvals;  // what other machines may have waiting
    DeviceTrust& trust;       // this device's key and the keys of the devices it knows
    // How long a TLS handshake on an accepted connection may take.
    std::chrono::milliseconds tlsHandshakeTimeout{10000};
    // Keeps the last large packet's pages for the next.
    platform::BufferShelf& buffers;
};

}  // namespace quorva
