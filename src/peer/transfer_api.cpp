/*
 * Turns HTTP calls into decisions on waiting transfers, cancellations of running ones and JSON
 * views of what waits. The two route builders bind the handlers to their paths; their lambdas hold
 * references to the registries, so those must outlive the routes. Decision and cancel read the ID
 * from a JSON body, while the text lookup takes it from the request's parameters. Nothing is
 * stored here: success for an accept means that the decision was offered, not that a file has been
 * written.
 */
#include "peer/transfer_api.h"

#include "core/json_body.h"
#include "core/json_writer.h"
#include "peer/pending_transfers.h"
#include "peer/request_view.h"
#include "peer/running_transfers.h"

namespace quorva {

namespace {

// Unreadable JSON, a failed read and an empty ID all end as nullopt, so the callers have a single
// case to answer with 400.
std::optional<std::string> requestIDOf(std::string_view body) {
    std::string requestID;
    auto json = JsonBody::parse(body);
    if (!json.ok() || !json->readString("requestID", requestID).ok() || requestID.empty()) return std::nullopt;
    return requestID;
}

}  // namespace

HttpAnswer handleTransferDecision(PendingTransfers& pending, Decision decision, std::string_view body) {
    auto id = requestIDOf(body);
    if (!id) return textAnswer(400, "Ungültige RequestID");
    const std::string& requestID = *id;
    // Only notFound becomes an error; whatever else the offer returns, the client is told success.
    if (pending.offerDecision(requestID, decision) == PendingTransfers::OfferResult::notFound)
        return textAnswer(404, "Übertragungsanfrage nicht gefunden oder abgelaufen");
    return successAnswer();
}

HttpAnswer handleTransferCancel(PendingTransfers& pending, RunningTransfers& running, std::string_view body) {
    auto id = requestIDOf(body);
    if (!id) return jsonError(400, "Ungültige RequestID");
    // Running transfers are asked first. The first two results answer at once, so just notFound
    // leaves the switch and goes on to the waiting requests.
    switch (running.cancel(*id)) {
        case RunningTransfers::CancelResult::cancelled:
            return successAnswer();
        case RunningTransfers::CancelResult::finishing:
            return jsonError(409, "Übertragung bereits abgeschlossen; sie kann nicht mehr abgebrochen werden");
        case RunningTransfers::CancelResult::notFound:
            break;
    }
    // A single-packet request that still waits for the user ends as declined.
    if (pending.offerDecision(*id, Decision::declined) == PendingTransfers::OfferResult::notFound)
        return jsonError(404, "Keine laufende Übertragung mit dieser ID gefunden");
    return successAnswer();
}

std::vector<Route> transferRoutes(PendingTransfers& pending, RunningTransfers& running) {
    auto decide = [&pending](std::string path, Decision decision) {
        return Route{.path = std::move(path),
                     .methods = {"POST"},
                     .methodRefusal = "Method not allowed",
                     .answer = [&pending, decision](const HttpRequest& req) {
                         // `decision` is captured by value because the parameter is gone when the
                         // route is called; `pending` refers to the caller's registry.
                         return handleTransferDecision(pending, decision, req.body);
                     }};
    };
    Route cancel{.path = "/api/cancel",
                 .methods = {"POST"},
                 .methodRefusal = "Method not allowed",
                 .answer = [&pending, &running](const HttpRequest& req) { return handleTransferCancel(pending, running, req.body); }};
    return {decide("/api/accept", Decision::accepted), decide("/api/decline", Decision::declined), std::move(cancel)};
}

HttpAnswer handlePendingList(const PendingTransfers& pending, std::size_t previewBytes) {
    JsonWriter w;
    w.beginArray();
    // With nothing waiting the loop adds no element, and the answer is an empty array with 200.
    for (const auto& transfer : pending.waiting()) writeRequestView(w, *transfer, previewBytes);
    w.endArray();
    return jsonAnswer(200, w.text());
}

HttpAnswer handlePendingText(const PendingTransfers& pending, const std::string& requestID) {
    if (requestID.empty()) return textAnswer(400, "Ungültige RequestID");
    // A request listed a moment ago can be missing here, since it leaves the registry once it is
    // decided or its time runs out.
    auto transfer = pending.find(requestID);
    if (!transfer) return textAnswer(404, "Übertragungsanfrage nicht gefunden oder abgelaufen");
    JsonWriter w;
    w.beginObject().member("requestID", transfer->RequestID).member("textContent", transfer->TextContent).endObject();
    return jsonAnswer(200, w.text());
}

std::vector<Route> waitingRoutes(const PendingTransfers& pending, std::size_t previewBytes) {
    Route list{.path = "/api/pending",
               .methods = {"GET"},
               .methodRefusal = "Method not allowed",
               .answer = [&pending, previewBytes](const HttpRequest&) {
                   return handlePendingList(pending, previewBytes);
               }};
    Route text{.path = "/api/pending/text",
               .methods = {"GET"},
               .methodRefusal = "Method not allowed",
               .answer = [&pending](const HttpRequest& req) {
                   return handlePendingText(pending, req.param("requestID"));
               }};
    return {std::move(list), std::move(text)};
}

}  // namespace quorva
