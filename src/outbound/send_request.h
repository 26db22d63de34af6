// What a send carries, and the one packet of a classic transfer built from
// it; below both the route (send_api.h) and the upload (send_upload.h).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "outbound/outbound_services.h"
#include "outbound/send_outcome.h"
#include "peer/network_packet.h"
#include "platform/large_buffer.h"

namespace quorva {

// What the browser uploaded.
struct SendRequest {
    std::string endpoint;
    std::string targetName;
    std::string deviceId;  // the device the page picked; empty from callers that name none
    std::string type;
    std::string requestID;  // empty: one is made
    std::string fileName;   // as the form part names it
    platform::LargeBuffer content;
};

// The form fields a send reads (besides the file); a URL query parameter of
// the same name comes first.
inline constexpr std::array<std::string_view, 5> sendFieldNames = {"endpoint", "targetName", "type", "requestID",
                                                                   "deviceId"};

// The one packet of a classic transfer, without its file bytes.
NetworkPacket buildPacket(OutboundServices& services, const SendRequest& request, const std::string& requestID);

// Why a complete upload cannot go out as it is: no target, or a snippet
// that is too long.
std::optional<SendResult> requestProblem(const SendRequest& request);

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
