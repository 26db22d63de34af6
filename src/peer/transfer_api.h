#pragma once

#include <httplib.h>

#include <string>

namespace quorva {

class PendingTransfers;

// "/api/accept" and "/api/decline": offer "accepted" or "declined" to the
// waiting request named in the body.
void handleTransferDecision(PendingTransfers& pending, const std::string& decision, const httplib::Request& req,
                            httplib::Response& res);

}  // namespace quorva
