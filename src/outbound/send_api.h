// "/api/send": one upload becomes one request packet to another client; the
// answer waits for that client's reply.
#pragma once

#include <httplib.h>

#include <optional>
#include <string>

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

// The HTTP answer of a send.
struct SendAnswer {
    int status;
    std::string body;
    bool plain;  // plain-text error (with a line break) rather than JSON
};

// Everything after the upload: connect, write, wait for the matching reply.
SendAnswer sendTransfer(OutboundServices& services, SendRequest& request);

// The handler for POST (reads the multipart body as it arrives) and for the
// other methods (405).
void handleSendFile(OutboundServices& services, const httplib::Request& req, httplib::Response& res,
                    const httplib::ContentReader& reader);
void handleSendFileOtherMethod(httplib::Response& res);

// "a.tar.gz" gives "gz"; no dot gives nullopt; a final dot gives "".
std::optional<std::string> fileExtensionOf(const std::string& name);

}  // namespace quorva
