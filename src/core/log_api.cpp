/*
 * Serves the activity log's lines as a JSON array at "/api/logs"; the route keeps a reference, so
 * the log must outlive it.
 */
#include "core/log_api.h"

#include "core/activity_log.h"
#include "core/json_writer.h"

namespace quorva {

HttpAnswer handleLogsList(const ActivityLog& log) {
    return jsonAnswer(200, jsonStringArray(log.lines()) + "\n").header("Access-Control-Allow-Origin", "*");
}

std::vector<Route> logRoutes(const ActivityLog& log) {
    return {{.path = "/api/logs", .answer = [&log](const HttpRequest&) { return handleLogsList(log); }}};
}

}  // namespace quorva
