// "/api/accept" and "/api/decline": the user's decision on a waiting
// transfer; "/api/cancel" for streamed ones.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/http_server.h"
#include "peer/pending_transfers.h"

namespace quorva {

class PendingTransfers;
class RunningTransfers;

// Offers "accepted" or "declined" to the waiting request named in the body.
HttpAnswer handleTransferDecision(PendingTransfers& pending, Decision decision, std::string_view body);

// "/api/cancel": stops a running or waiting transfer, either way; 409 when
// the transfer already ends (the file is stored or sent in full).
HttpAnswer handleTransferCancel(PendingTransfers& pending, RunningTransfers& running, std::string_view body);

std::vector<Route> transferRoutes(PendingTransfers& pending, RunningTransfers& running);

// "/api/pending": the waiting requests, the oldest first, as their dialogs
// show them (texts cut to `previewBytes`).
HttpAnswer handlePendingList(const PendingTransfers& pending, std::size_t previewBytes);
// "/api/pending/text?requestID=": the whole text of a waiting request.
HttpAnswer handlePendingText(const PendingTransfers& pending, const std::string& requestID);

std::vector<Route> waitingRoutes(const PendingTransfers& pending, std::size_t previewBytes);

}  // namespace quorva
