// "/api/logs": the activity log for the browser.
#pragma once

#include <vector>

#include "core/http_server.h"

namespace quorva {

class ActivityLog;

// The kept lines as a JSON array, oldest first.
HttpAnswer handleLogsList(const ActivityLog& log);

std::vector<Route> logRoutes(const ActivityLog& log);

}  // namespace quorva
