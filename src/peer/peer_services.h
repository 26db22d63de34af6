// What the peer subsystem needs from the rest of the engine, by reference.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace quorva {

class ActivityLog;
class ApprovalGate;
class Broker;
class Settings;
class History;
class PendingTransfers;
class RunningTransfers;
class StdLogger;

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
    ApprovalGate& approvals;  // what other machines may have waiting
};

}  // namespace quorva
