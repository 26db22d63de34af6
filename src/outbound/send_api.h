// "/api/send": one upload becomes one transfer to another client; the
// answer waits for that client's reply. A file that fits into one packet
// goes as one classic packet, a larger one as a stream (stream_send.h).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_server.h"
#include "outbound/outbound_services.h"
#include "peer/network_packet.h"
#include "platform/large_buffer.h"

namespace quorva {

// What the browser uploaded.
struct SendRequest {
    std::string endpoint;
    std::string targetName;
    std::string type;
    std::string requestID;  // empty: one is made
    std::string fileName;   // as the form part names it
    platform::LargeBuffer content;
};

// The one packet of a classic transfer, without its file bytes.
NetworkPacket buildPacket(OutboundServices& services, const SendRequest& request, const std::string& requestID);

// Everything after the upload: connect, write, wait for the matching reply.
HttpAnswer sendTransfer(OutboundServices& services, SendRequest& request);

// Writes a classic packet's whole frame to `address` and waits for the reply.
HttpAnswer sendFrame(OutboundServices& services, const std::string& address, const SendRequest& request,
                     const NetworkPacket& packet, platform::LargeBuffer frame);

// The answer to a complete upload: its fields checked, then sent.
HttpAnswer answerSend(OutboundServices& services, SendRequest& request, bool haveFile);

// The form fields a send reads (besides the file); a URL query parameter of
// the same name comes first.
inline constexpr std::array<std::string_view, 4> sendFieldNames = {"endpoint", "targetName", "type", "requestID"};

// POST only; reads the multipart body as it arrives.
void handleSendFile(OutboundServices& services, const StreamRequest& req, StreamResponse& res,
                    const BodyReader& read);

std::vector<Route> sendRoutes(OutboundServices& services);

// "a.tar.gz" gives "gz"; no dot gives nullopt; a final dot gives "".
std::optional<std::string> fileExtensionOf(const std::string& name);

// The page's own id when it is a plain one, else a new one.
std::string requestIDOr(const std::string& proposed);

// Files sent as a stream: the types whose content travels as "fileData".
bool streamableType(const std::string& type);

// Stations and text snippets travel as the packet's text content, not as a
// file, so their upload is always taken whole first.
bool carriesText(const std::string& type);

}  // namespace quorva
