// "/api/send": one upload becomes one transfer to another client; the
// answer waits for that client's reply. A file that fits into one packet
// goes as one classic packet, a larger one as a stream (stream_send.h).
// Every way a send ends becomes the page's answer here, through the
// outcome table (send_outcome.h).
#pragma once

#include <vector>

#include "core/http_server.h"
#include "outbound/outbound_services.h"
#include "outbound/send_request.h"

namespace quorva {

// The answer to a complete upload held in memory: its fields checked, then
// sent.
HttpAnswer answerSend(OutboundServices& services, SendRequest& request, bool haveFile);

// POST only; reads the multipart body as it arrives.
void handleSendFile(OutboundServices& services, const StreamRequest& req, StreamResponse& res,
                    const BodyReader& read);

std::vector<Route> sendRoutes(OutboundServices& services);

}  // namespace quorva
