#include "core/log_api.h"

#include "core/activity_log.h"
#include "core/json_writer.h"

namespace quorva {

void handleLogsList(const ActivityLog& log, httplib::Response& res) {
    res.set_header("Access-Control-Allow-Origin", "*");
    std::string body = jsonStringArray(log.lines());
    body += '\n';
    res.status = 200;
    res.set_content(std::move(body), "application/json");
}

}  // namespace quorva
