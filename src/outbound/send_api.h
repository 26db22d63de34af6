// "/api/send": one upload becomes one request packet to another client; the
// answer waits for that client's reply.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/http_server.h"
#include "outbound/outbound_services.h"
#include "platform/large_buffer.h"

namespace quorva {

// What the browser uploaded.
struct SendRequest {
    std::string endpoint;
    std::string targetName;
    std::string type;
    std::string fileName;  // as the form part names it
    platform::LargeBuffer content;
};

// Everything after the upload: connect, write, wait for the matching reply.
HttpAnswer sendTransfer(OutboundServices& services, SendRequest& request);

// The answer to a complete upload: its fields checked, then sent.
HttpAnswer answerSend(OutboundServices& services, SendRequest& request, bool haveFile);

// POST only; reads the multipart body as it arrives.
void handleSendFile(OutboundServices& services, const httplib::Request& req, httplib::Response& res,
                    const httplib::ContentReader& reader);

std::vector<Route> sendRoutes(OutboundServices& services);

// "a.tar.gz" gives "gz"; no dot gives nullopt; a final dot gives "".
std::optional<std::string> fileExtensionOf(const std::string& name);

}  // namespace quorva
