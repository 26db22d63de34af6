#pragma once

#include "core/http_server.h"

namespace quorva {

class Engine;

// The one route table of the program: every path is matched exactly and "/"
// takes the rest.
RouteTable buildRouteTable(Engine& engine);

}  // namespace quorva
