#include "outbound/send_api.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <optional>

#include "discovery/endpoint.h"
#include "outbound/multipart_reader.h"
#include "outbound/packet_send.h"
#include "outbound/send_upload.h"

namespace quorva {
namespace {

// The body's announced length, when the request states a plain one.
std::optional<std::uint64_t> bodyLengthOf(const StreamRequest& req) {
    if (!req.hasHeader("Content-Length")) return std::nullopt;
    const std::string text = req.header("Content-Length");
    if (text.empty() || text.size() > 19 || !std::all_of(text.begin(), text.end(), ::isdigit)) return std::nullopt;
    return std::stoull(text);
}

}  // namespace

HttpAnswer answerSend(OutboundServices& services, SendRequest& request, bool haveFile) {
    if (!haveFile) return answerFor(SendOutcome::noFile);
    if (auto problem = requestProblem(request)) return answerFor(*problem);
    auto target = resolveDialTarget(services.discovery, services.addresses, request.deviceId, request.targetName,
                                    request.endpoint);
    return answerFor(sendWhole(services, target, request));
}

void handleSendFile(OutboundServices& services, const StreamRequest& req, StreamResponse& res,
                    const BodyReader& read) {
    auto answer = [&](const SendResult& result) { writeAnswer(res, answerFor(result)); };
    const std::string contentType = req.header("Content-Type");
    auto boundary = contentType.rfind("multipart/form-data", 0) == 0 ? multipartBoundary(contentType) : std::nullopt;
    if (!boundary) {
        // Not read: a body of any length may be announced here.
        res.setHeader("Connection", "close");
        return answer({SendOutcome::uploadBroken, {"request Content-Type isn't multipart/form-data"}});
    }
    std::map<std::string, std::string> query;
    for (std::string_view field : sendFieldNames) {
        std::string name(field);
        if (req.hasParam(name)) query[name] = req.param(name);
    }
    SendUpload upload(services, *boundary, bodyLengthOf(req), std::move(query));
    // After a refusal the rest of a short body is still read and dropped: a
    // connection closed with unread bytes is reset, and a client that is
    // still sending would lose the answer that says why.
    constexpr std::size_t refusedBodyDrain = 8 << 20;
    bool refused = false;
    std::size_t dropped = 0;
    bool ok = read([&](const char* data, std::size_t size) {
        if (!refused && upload.feed(data, size)) return true;
        refused = true;
        dropped += size;
        return dropped <= refusedBodyDrain;
    });
    ok = ok && !refused;
    // A refused body is not read to its end, so the connection cannot carry
    // another request.
    if (!ok) res.setHeader("Connection", "close");
    answer(upload.finish(ok));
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
