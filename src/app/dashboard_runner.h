#pragma once

#include <optional>
#include <string>

namespace quorva {

class Engine;

// Start-up steps 15 and 16: the dashboard on the calling thread, fed with
// the engine's log lines and peer lists. Returns when the user quits
// (nullopt) or with the error that kept it from running.
std::optional<std::string> runDashboard(Engine& engine);

}  // namespace quorva
