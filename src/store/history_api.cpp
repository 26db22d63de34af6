/*
 * Answers the browser's requests to read and delete the transfer history. Each handler turns a
 * request into calls on one shared History and turns their outcome into an HTTP status with a JSON
 * or text body. The routes hold that History by reference, so it must outlive them.
 */
#include "store/history_api.h"

#include "core/json_body.h"
#include "store/history.h"

namespace quorva {

HttpAnswer handleHistoryList(History& history) {
    return jsonAnswer(200, historyCompactJson(history.list()) + "\n").header("Access-Control-Allow-Origin", "*");
}

HttpAnswer handleHistoryDelete(History& history, std::string_view body) {
    auto json = JsonBody::parse(body);
    std::string id;
    bool all = false;
    bool withFile = false;
    // All the fields are read before anything is deleted, so a body that fails at one of them
    // changes nothing.
    if (!json.ok() || !json->readString("id", id).ok() || !json->readBool("all", all).ok() ||
        !json->readBool("withFile", withFile).ok())
        return textAnswer(400, "Ungültige Parameter");
    // `all` wins over an id: {"id":"x","all":true} empties the history, and withFile plays no part
    // here.
    if (all) {
        history.deleteAll();
        return successAnswer();
    }
    if (id.empty()) return textAnswer(400, "Fehlende ID");
    switch (history.deleteById(id, withFile ? History::WithFile::yes : History::WithFile::no)) {
    case History::DeleteResult::notFound: return textAnswer(404, "Eintrag nicht gefunden");
    case History::DeleteResult::fileOutside:
        return textAnswer(403, "Die Datei liegt nicht im Speicherordner und wird nicht gelöscht");
    case History::DeleteResult::fileKept: return textAnswer(500, "Die Datei konnte nicht gelöscht werden");
    case History::DeleteResult::deleted: break;
    }
    return successAnswer();
}

std::vector<Route> historyRoutes(History& history) {
    return {
        {.path = "/api/history", .answer = [&history](const HttpRequest&) { return handleHistoryList(history); }},
        {.path = "/api/history/delete",
         .methods = {"POST"},
         .methodRefusal = "Method not allowed",
         .answer = [&history](const HttpRequest& req) { return handleHistoryDelete(history, req.body); }},
    };
}

}  // namespace quorva
