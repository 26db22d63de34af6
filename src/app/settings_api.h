// "/api/settings" and "/api/status": the settings record for the browser.
#pragma once

#include <httplib.h>

namespace quorva {

class Engine;

void handleSettings(Engine& engine, const httplib::Request& req, httplib::Response& res);
void handleStatus(Engine& engine, httplib::Response& res);

}  // namespace quorva
