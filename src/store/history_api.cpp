#include "store/history_api.h"

#include "core/http_server.h"
#include "core/json_body.h"
#include "store/history.h"

namespace quorva {

void handleHistoryList(History& history, httplib::Response& res) {
    res.set_header("Access-Control-Allow-Origin", "*");
    answerJson(res, 200, historyCompactJson(history.list()) + "\n");
}

void handleHistoryDelete(History& history, const httplib::Request& req, httplib::Response& res) {
    if (req.method != "POST") return answerText(res, 405, "Method not allowed");
    auto body = JsonBody::parse(req.body);
    auto* parsed = std::get_if<JsonBody>(&body);
    std::string id;
    bool all = false;
    if (!parsed || parsed->readString("id", id) || parsed->readBool("all", all))
        return answerText(res, 400, "Ungültige Parameter");
    if (all) {
        history.deleteAll();
        return answerJson(res, 200, R"({"status":"success"})");
    }
    if (id.empty()) return answerText(res, 400, "Fehlende ID");
    if (history.deleteById(id) == History::DeleteResult::notFound)
        return answerText(res, 404, "Eintrag nicht gefunden");
    answerJson(res, 200, R"({"status":"success"})");
}

}  // namespace quorva
