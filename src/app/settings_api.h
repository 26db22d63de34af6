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

// A settings body: the four settings, each required with its kind (texts, a
// whole-number port), and the optional switch for finding computers on the
// local network.
struct SettingsBody {
    Config values;                    // LocalDiscovery holds the default when the body leaves it out
    bool localDiscoveryGiven = false;
};

// The body read and checked (port 0 to 65535, texts of sane length), or the
// error text for a 400 answer. The same rules hold for the saved file.
Result<SettingsBody> readSettingsBody(std::string_view body);
// Only the settings of a body.
Result<Config> parseSettings(std::string_view body);

// Applies the body's settings to `current`; a body without LocalDiscovery
// keeps the current value.
void applySettingsBody(const SettingsBody& body, Config& current);

// The name offered for this computer: the host name without control
// characters or broken UTF-8, cut to a sane length.
std::string offeredPeerName(std::string_view hostName);

// Replaces the settings, saves them, restarts the listener if the port
// changed and polls the discovery server at once.
HttpAnswer handleSettings(Engine& engine, std::string_view body);
HttpAnswer handleStatus(Engine& engine);
// POST: the files reported as damaged count as read; the banner goes.
HttpAnswer handleDamagedRead(Engine& engine, const std::string& method);

std::vector<Route> settingsRoutes(Engine& engine);

}  // namespace quorva
