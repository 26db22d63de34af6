// "/api/events": the live stream of server-sent events.
#pragma once

#include <chrono>
#include <vector>

#include "core/http_server.h"

namespace quorva {

class Broker;

void handleEvents(Broker& broker, std::chrono::milliseconds keepAliveInterval, StreamResponse& res);

std::vector<Route> eventRoutes(Broker& broker, std::chrono::milliseconds keepAliveInterval);

}  // namespace quorva
