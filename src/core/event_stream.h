// "/api/events": the live stream of server-sent events.
#pragma once

#include <httplib.h>

#include <chrono>

namespace quorva {

class Broker;

void handleEvents(Broker& broker, std::chrono::milliseconds keepAliveInterval,
                  const httplib::Request& req, httplib::Response& res);

}  // namespace quorva
