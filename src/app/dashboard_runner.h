#pragma once

#include "platform/error.h"

namespace quorva {

class Engine;

// The dashboard on the calling thread, fed with the engine's log lines and
// peer lists. Returns when the user quits, or fails when it cannot run.
Status runDashboard(Engine& engine);

}  // namespace quorva
