#include "peer/transfer_api.h"

#include "core/http_server.h"
#include "core/json_body.h"
#include "peer/pending_transfers.h"

namespace quorva {

void handleTransferDecision(PendingTransfers& pending, const std::string& decision, const httplib::Request& req,
                            httplib::Response& res) {
    if (req.method != "POST") return answerText(res, 405, "Method not allowed");
    std::string requestID;
    auto body = JsonBody::parse(req.body);
    auto* parsed = std::get_if<JsonBody>(&body);
    if (!parsed || parsed->readString("requestID", requestID) || requestID.empty())
        return answerText(res, 400, "Ungültige RequestID");
    if (pending.offerDecision(requestID, decision) == PendingTransfers::OfferResult::notFound)
        return answerText(res, 404, "Übertragungsanfrage nicht gefunden oder abgelaufen");
    answerJson(res, 200, R"({"status":"success"})");
}

}  // namespace quorva
