/*
 * Serves the figures and the clean-up of partial files over HTTP. partialFilesRoutes ties a GET
 * and a POST path to the two handlers. Each handler asks PartialFiles for a KeptPartialFiles and
 * turns it into a JSON object with status 200; the clean-up also writes its result to the activity
 * log.
 */
#include "peer/partial_files_api.h"

#include "core/activity_log.h"
#include "core/json_writer.h"
#include "peer/partial_files.h"

namespace quorva {

HttpAnswer handlePartialFilesFigures(const PartialFiles& partials) {
    auto kept = partials.kept();
    JsonWriter w;
    w.beginObject()
        .member("count", static_cast<std::int64_t>(kept.count))
        .member("bytes", static_cast<std::int64_t>(kept.bytes))
        .member("inUse", static_cast<std::int64_t>(kept.inUse))
        .endObject();
    return jsonAnswer(200, w.take() + "\n");
}

// Files that could not be deleted are missing from both figures. With nothing to remove, the log
// line and the answer still go out, with zeros.
HttpAnswer handleRemoveUnusedPartialFiles(PartialFiles& partials, ActivityLog& log) {
    auto removed = partials.removeUnused();
    log.writeLog(std::to_string(removed.count) + " Teildateien (" + std::to_string(removed.bytes) +
                     " Bytes) unterbrochener Übertragungen entfernt.", LogCategory::system);
    JsonWriter w;
    w.beginObject()
        .member("removed", static_cast<std::int64_t>(removed.count))
        .member("bytes", static_cast<std::int64_t>(removed.bytes))
        .endObject();
    return jsonAnswer(200, w.take() + "\n");
}

// The handlers capture by reference, so `partials` and `log` must outlive the returned routes.
std::vector<Route> partialFilesRoutes(PartialFiles& partials, ActivityLog& log) {
    return {
        {.path = "/api/partial-files",
         .methods = {"GET"},
         .methodRefusal = "Methode nicht erlaubt",
         .answer = [&partials](const HttpRequest&) { return handlePartialFilesFigures(partials); }},
        {.path = "/api/partial-files/remove",
         .methods = {"POST"},
         .methodRefusal = "Methode nicht erlaubt",
         .answer = [&partials, &log](const HttpRequest&) { return handleRemoveUnusedPartialFiles(partials, log); }},
    };
}

}  // namespace quorva
