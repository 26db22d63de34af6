// The console dashboard: status, peers, the tail of the log and the settings.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "discovery/discovered_peer.h"
#include "tui/program.h"

namespace quorva {
class ActivityLog;
class Settings;
struct Config;
}  // namespace quorva

namespace quorva::tui {

struct mainModel {
    int httpPort = 0;
    std::string peerName;
    std::string groupID;
    std::int64_t port = 0;
    std::string discoveryURL;
    std::string localIP;
    std::string publicIP;
    // This device's key fingerprint in groups of four, or why it has none.
    std::string fingerprint;
    std::vector<DiscoveredPeer> peers;
    std::vector<std::string> logs;
    int activeTab = 0;
    int settingsIdx = 0;
    bool inputMode = false;
    std::string inputValue;
    std::string errorMessage;
};

struct DashboardServices {
    Settings& settings;
    ActivityLog& log;
    std::function<void()> restartListener;  // runs startTCPListener on a task of its own
    std::function<std::int64_t()> now;      // Unix time in seconds
    // Applies a change of the settings and saves it; without it the change
    // only goes into `settings`.
    std::function<void(const std::function<void(Config&)>&)> changeSettings;
};

std::pair<mainModel, Command> Update(mainModel model, const Msg& msg, DashboardServices& services);
std::string View(const mainModel& model, const DashboardServices& services);
// The fingerprint's groups, at most eight a line, for a narrow console.
std::vector<std::string> fingerprintLines(const std::string& fingerprint);
mainModel applySetting(mainModel model, DashboardServices& services);
// Switches finding computers on the local network on or off ("l" on the settings tab).
void toggleLocalDiscovery(DashboardServices& services);

// The parts for Program::run, bound to the services.
ProgramParts<mainModel> dashboardParts(DashboardServices& services);

}  // namespace quorva::tui
