#include "peer/transfer_api.h"

#include "core/json_body.h"
#include "peer/pending_transfers.h"

namespace quorva {

HttpAnswer handleTransferDecision(PendingTransfers& pending, const std::string& decision, std::string_view body) {
    std::string requestID;
    auto json = JsonBody::parse(body);
    if (!json.ok() || !json->readString("requestID", requestID).ok() || requestID.empty())
        return textAnswer(400, "Ungültige RequestID");
    if (pending.offerDecision(requestID, decision) == PendingTransfers::OfferResult::notFound)
        return textAnswer(404, "Übertragungsanfrage nicht gefunden oder abgelaufen");
    return successAnswer();
}

std::vector<Route> transferRoutes(PendingTransfers& pending) {
    auto decide = [&pending](std::string path, std::string decision) {
        return Route{.path = std::move(path),
                     .methods = {"POST"},
                     .methodRefusal = "Method not allowed",
                     .answer = [&pending, decision](const HttpRequest& req) {
                         return handleTransferDecision(pending, decision, req.body);
                     }};
    };
    return {decide("/api/accept", "accepted"), decide("/api/decline", "declined")};
}

}  // namespace quorva
