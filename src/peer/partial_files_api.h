// "/api/partial-files" (GET: how many partial files the storage folder
// keeps and how many bytes they hold) and "/api/partial-files/remove"
// (POST: removes those no running transfer holds).
#pragma once

#include <vector>

#include "core/http_server.h"

namespace quorva {

class ActivityLog;
class PartialFiles;

// {"count":N,"bytes":N,"inUse":N}
HttpAnswer handlePartialFilesFigures(const PartialFiles& partials);
// {"removed":N,"bytes":N}
HttpAnswer handleRemoveUnusedPartialFiles(PartialFiles& partials, ActivityLog& log);

std::vector<Route> partialFilesRoutes(PartialFiles& partials, ActivityLog& log);

}  // namespace quorva
