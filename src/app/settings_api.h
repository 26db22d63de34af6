// "/api/settings" and "/api/status": the settings record for the browser.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/config.h"
#include "core/http_server.h"
#include "platform/error.h"

namespace quorva {

class Engine;

// The four settings of a settings body, each required with its kind
// (texts, a whole-number port); or the error text for a 400 answer.
Result<Config> parseSettings(std::string_view body);

// Replaces the settings, restarts the listener if the port changed and polls
// the discovery server at once.
HttpAnswer handleSettings(Engine& engine, std::string_view body);
HttpAnswer handleStatus(Engine& engine);

std::vector<Route> settingsRoutes(Engine& engine);

}  // namespace quorva
