#pragma once

#include <httplib.h>

namespace quorva {

class History;

// "/api/history": the history as compact JSON, newest first; null when empty.
void handleHistoryList(History& history, httplib::Response& res);
// "/api/history/delete": {"id": ..., "all": ...}.
void handleHistoryDelete(History& history, const httplib::Request& req, httplib::Response& res);

}  // namespace quorva
