#include "outbound/send_api.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <map>

#include "core/config.h"
#include "core/http_server.h"
#include "core/identity.h"
#include "core/json_writer.h"
#include "core/text.h"
#include "discovery/endpoint.h"
#include "outbound/multipart_reader.h"
#include "outbound/packet_send.h"
#include "outbound/send_upload.h"
#include "peer/packet_codec.h"

namespace quorva {
namespace {

// The upload's own errors end with a line break; the exchange's do not.
HttpAnswer uploadError(int status, std::string_view error) { return jsonError(status, error, true); }

// A snippet ends up whole in the receiver's history, so it stays small.
bool isSnippet(const std::string& type) { return type == "text" || type == "link" || type == "url" || type == "code"; }
constexpr std::size_t maxSnippetBytes = 1 << 20;

}  // namespace

bool carriesText(const std::string& type) { return type == "radioStation" || isSnippet(type); }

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

std::optional<std::string> fileExtensionOf(const std::string& name) {
    for (std::size_t i = name.size(); i-- > 0;) {
        if (name[i] == '.') return name.substr(i + 1);
        if (name[i] == '/' || name[i] == '\\') return std::nullopt;
    }
    return std::nullopt;
}

HttpAnswer sendTransfer(OutboundServices& services, SendRequest& request) {
    std::string address = resolveTargetEndpoint(services.discovery, services.addresses, request.targetName,
                                                request.endpoint);
    NetworkPacket packet = buildPacket(services, request, requestIDOr(request.requestID));
    auto frame = carriesText(packet.Type) ? encodeFrame(packet)
                         : encodeFrame(packet, std::span<const std::uint8_t>(request.content.data(), request.content.size()));
    request.content.release();  // the frame holds everything now
    if (!frame) return uploadError(500, "Fehler beim Serialisieren des Pakets");
    return sendFrame(services, address, request, packet, std::move(*frame));
}

HttpAnswer sendFrame(OutboundServices& services, const std::string& address, const SendRequest& request,
                     const NetworkPacket& packet, platform::LargeBuffer frame) {
    PacketSender sender(services, packet, request.fileName, request.targetName);
    if (auto refusal = sender.open(address)) return *refusal;
    if (!sender.write(frame.data(), 4) || !sender.write(frame.data() + 4, frame.size() - 4)) return sender.answer();
    frame.release();
    return sender.finish();
}

namespace {

std::optional<std::uint64_t> bodyLengthOf(const StreamRequest& req) {
    if (!req.hasHeader("Content-Length")) return std::nullopt;
    const std::string text = req.header("Content-Length");
    if (text.empty() || text.size() > 19 || !std::all_of(text.begin(), text.end(), ::isdigit)) return std::nullopt;
    return std::stoull(text);
}

}  // namespace

void handleSendFile(OutboundServices& services, const StreamRequest& req, StreamResponse& res,
                    const BodyReader& read) {
    auto answer = [&](HttpAnswer a) { writeAnswer(res, std::move(a)); };
    const std::string contentType = req.header("Content-Type");
    auto boundary = contentType.rfind("multipart/form-data", 0) == 0 ? multipartBoundary(contentType) : std::nullopt;
    if (!boundary) {
        // Not read: a body of any length may be announced here.
        res.setHeader("Connection", "close");
        return answer(uploadError(400, "Dateigröße überschreitet Limit: request Content-Type isn't multipart/form-data"));
    }
    std::map<std::string, std::string> query;
    for (std::string_view field : sendFieldNames) {
        std::string name(field);
        if (req.hasParam(name)) query[name] = req.param(name);
    }
    SendUpload upload(services, *boundary, bodyLengthOf(req), std::move(query));
    bool ok = read([&](const char* data, std::size_t size) { return upload.feed(data, size); });
    // A refused body is not read to its end, so the connection cannot carry
    // another request.
    if (!ok) res.setHeader("Connection", "close");
    answer(upload.finish(ok));
}

std::string requestIDOr(const std::string& proposed) {
    bool plain = !proposed.empty() && proposed.size() <= 64 &&
                 std::all_of(proposed.begin(), proposed.end(),
                             [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; });
    return plain ? proposed : generateUUID();
}

bool streamableType(const std::string& type) { return type.empty() || type == "file" || type == "image"; }

HttpAnswer answerSend(OutboundServices& services, SendRequest& request, bool haveFile) {
    if (!haveFile) return uploadError(400, "Dateiupload fehlgeschlagen");
    if (request.endpoint.empty()) return uploadError(400, "Ziel-Endpunkt fehlt");
    if (isSnippet(request.type) && request.content.size() > maxSnippetBytes)
        return uploadError(413, "Text zu lang: ein Text-Snippet darf höchstens 1 MB groß sein");
    return sendTransfer(services, request);
}

std::vector<Route> sendRoutes(OutboundServices& services) {
    return {{.path = "/api/send",
             .methodRefusal = "Only POST allowed",
             .upload = [&services](const StreamRequest& req, StreamResponse& res,
                                   const BodyReader& read) { handleSendFile(services, req, res, read); },
             // Files of any size: the body is streamed, never held whole.
             .bodyLimit = std::numeric_limits<std::size_t>::max()}};
}

}  // namespace quorva
