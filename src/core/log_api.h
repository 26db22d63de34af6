#pragma once

#include <httplib.h>

namespace quorva {

class ActivityLog;

// "/api/logs": the kept lines as a JSON array, oldest first.
void handleLogsList(const ActivityLog& log, httplib::Response& res);

}  // namespace quorva
