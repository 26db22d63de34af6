// "/api/history" and "/api/history/delete": the transfer history for the
// browser.
#pragma once

#include <string_view>
#include <vector>

#include "core/http_server.h"

namespace quorva {

class History;

// The history as compact JSON, newest first; null when empty.
HttpAnswer handleHistoryList(History& history);
// {"id": ..., "all": ...}.
HttpAnswer handleHistoryDelete(History& history, std::string_view body);

std::vector<Route> historyRoutes(History& history);

}  // namespace quorva
