/*
 * Holds the rules that depend on what a send carries: its type decides whether the content travels
 * as packet text or as a file, and whether a size limit applies. The packet builder and the
 * request check share the snippet test, so a type added there changes both.
 */
#include "outbound/send_request.h"

#include <algorithm>
#include <cctype>

#include "core/config.h"
#include "core/identity.h"
#include "core/text.h"

namespace quorva {
namespace {

// A snippet ends up whole in the receiver's history, so it stays small.
bool isSnippet(const std::string& type) { return type == "text" || type == "link" || type == "url" || type == "code"; }
constexpr std::size_t maxSnippetBytes = 1 << 20;

}  // namespace

bool carriesText(const std::string& type) { return type == "radioStation" || isSnippet(type); }

// An empty type passes here because the packet builder labels it "file".
bool streamableType(const std::string& type) { return type.empty() || type == "file" || type == "image"; }

NetworkPacket buildPacket(OutboundServices& services, const SendRequest& request, const std::string& requestID) {
    NetworkPacket p;
    p.Type = request.type.empty() ? "file" : request.type;
    p.DeviceName = wireName(services.settings.read().PeerName);
    if (carriesText(p.Type)) {
        p.TextContent = std::string(request.content.chars(), request.content.size());
    } else {
        p.TextContent = request.fileName;
        p.FileExtension = fileExtensionOf(request.fileName);
    }
    p.Status = "pending";
    p.RequestID = requestID;
    p.TargetDeviceName = request.targetName;
    p.SenderUUID = services.deviceUUID;
    return p;
}

std::optional<SendResult> requestProblem(const SendRequest& request) {
    if (request.endpoint.empty()) return SendResult{SendOutcome::noTarget};
    // The limit counts bytes, not characters, and exactly 1,048,576 still pass. Stations carry
    // text too but are not limited here.
    if (isSnippet(request.type) && request.content.size() > maxSnippetBytes)
        return SendResult{SendOutcome::snippetTooLong};
    return std::nullopt;
}

std::optional<std::string> fileExtensionOf(const std::string& name) {
    // Searches from the end and stops at a path separator, so "dir.d/file" has no extension.
    for (std::size_t i = name.size(); i-- > 0;) {
        if (name[i] == '.') return name.substr(i + 1);
        if (name[i] == '/' || name[i] == '\\') return std::nullopt;
    }
    return std::nullopt;
}

std::string requestIDOr(const std::string& proposed) {
    // One bad character or a length above 64 replaces the whole id. The cast is needed because
    // isalnum is undefined for negative char values.
    bool plain = !proposed.empty() && proposed.size() <= 64 &&
                 std::all_of(proposed.begin(), proposed.end(),
                             [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; });
    return plain ? proposed : generateUUID();
}

}  // namespace quorva
