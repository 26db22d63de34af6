#include "outbound/send_api.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <map>

#include "core/activity_log.h"
#include "core/config.h"
#include "core/http_server.h"
#include "core/identity.h"
#include "core/json_writer.h"
#include "core/text.h"
#include "discovery/endpoint.h"
#include "outbound/multipart_reader.h"
#include "outbound/send_upload.h"
#include "peer/framing.h"
#include "peer/running_transfers.h"

namespace quorva {
namespace {

constexpr auto connectLimit = std::chrono::seconds(8);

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

namespace {

HttpAnswer awaitReply(OutboundServices& services, platform::TcpConnection& conn, const std::string& requestID) {
    for (;;) {
        auto result = readPacket(conn);
        if (auto* error = std::get_if<FrameError>(&result)) {
            switch (error->kind) {
                case FrameError::Kind::connection:
                    services.log.writeLog("TCP Verbindung geschlossen während des Wartens auf Bestätigung: " +
                                              error->message, "Error");
                    return jsonError(504, "Keine Antwort vom Empfänger erhalten (Timeout/Geschlossen)");
                case FrameError::Kind::tooLarge:
                    services.log.writeLog("Antwort des Empfängers überschreitet das Limit von 50MB", "Error");
                    return jsonError(502, "Antwort des Empfängers überschreitet das Limit von 50MB");
                case FrameError::Kind::cut:
                    services.log.writeLog("Lesefehler bei Empfängerantwort: " + error->message, "Error");
                    return jsonError(500, "Lesefehler bei Empfängerantwort");
                case FrameError::Kind::unreadable:
                    services.log.writeLog("Fehler beim Dekodieren des Antwort-Pakets: " + error->message, "Error");
                    continue;
            }
        }
        auto& received = std::get<ReceivedPacket>(result);
        services.log.writeLog("[DEBUG] Empfangene Rohdaten: " + clipText(received.text()), "System");
        const NetworkPacket& reply = received.decoded.packet;
        if (!equalFold(reply.RequestID, requestID)) {
            services.log.writeLog("Ignoriere anderes Paket (Typ: " + clipText(reply.Type) + ", ID: " +
                                      clipText(reply.RequestID) + ") während des Wartens auf ID " + requestID,
                                  "System");
            continue;
        }
        services.log.writeLog("Antwort erhalten: Status=" + reply.Status + " von " + reply.DeviceName, "System");
        if (reply.Status == "accepted") return successAnswer();
        return jsonError(403, "Übertragung abgelehnt durch " + reply.DeviceName + " (Status: " + reply.Status + ")");
    }
}

}  // namespace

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
    services.log.writeLog("Verbinde mit P2P Peer auf " + address + "...", "System");
    auto connected = dialPeer(address, connectLimit);
    if (auto* error = std::get_if<platform::SocketError>(&connected)) {
        services.log.writeLog("Verbindungsfehler zu " + address + ": " + error->message, "Error");
        return jsonError(504, "Konnte Peer auf " + address + " nicht erreichen. Offline oder Port blockiert.");
    }
    auto& conn = *std::get<std::unique_ptr<platform::TcpConnection>>(connected);
    // One deadline for the whole exchange: a peer that stops reading ends the
    // write at it, just as one that never answers ends the wait.
    auto deadline = platform::Clock::now() + services.sendExchangeLimit;
    conn.setReadDeadline(deadline);
    conn.setWriteDeadline(deadline);
    // The page may cancel while the receiver decides.
    auto running = std::make_shared<RunningTransfer>();
    running->requestID = packet.RequestID;
    running->direction = TransferDirection::out;
    running->fileName = request.fileName;
    running->peer = request.targetName;
    services.running.add(running, [&conn] { conn.shutdown(); });
    struct Unregister {
        RunningTransfers& all;
        std::shared_ptr<RunningTransfer> one;
        ~Unregister() { all.remove(one); }
    } unregister{services.running, running};

    if (conn.writeAll(frame.data(), 4)) return uploadError(500, "Verbindungsabbruch beim Senden des Headers");
    if (conn.writeAll(frame.data() + 4, frame.size() - 4))
        return running->cancelled ? jsonError(409, "Übertragung abgebrochen")
                                  : uploadError(500, "Verbindungsabbruch beim Senden der Daten");
    frame.release();

    if (packet.Type == "walkieTalkie")
        services.log.writeLog("Walkie-Talkie Sprachnachricht an '" + request.targetName +
                                  "' gesendet. Warte auf Bestätigung...", "System");
    else
        services.log.writeLog("Datei-Stream für '" + request.fileName + "' an '" + request.targetName +
                                  "' gesendet. Warte auf Bestätigung...", "System");
    auto answer = awaitReply(services, conn, packet.RequestID);
    if (running->cancelled) {
        publishCancelled(services.broker, *running, false);
        return jsonError(409, "Übertragung abgebrochen");
    }
    return answer;
}

namespace {

std::optional<std::uint64_t> bodyLengthOf(const httplib::Request& req) {
    if (!req.has_header("Content-Length")) return std::nullopt;
    const std::string text = req.get_header_value("Content-Length");
    if (text.empty() || text.size() > 19 || !std::all_of(text.begin(), text.end(), ::isdigit)) return std::nullopt;
    return std::stoull(text);
}

}  // namespace

void handleSendFile(OutboundServices& services, const httplib::Request& req, httplib::Response& res,
                    const BodyReader& read) {
    auto answer = [&](HttpAnswer a) { writeAnswer(res, std::move(a)); };
    auto boundary = req.is_multipart_form_data() ? multipartBoundary(req.get_header_value("Content-Type"))
                                                 : std::nullopt;
    if (!boundary) {
        // Not read: a body of any length may be announced here.
        res.set_header("Connection", "close");
        return answer(uploadError(400, "Dateigröße überschreitet Limit: request Content-Type isn't multipart/form-data"));
    }
    std::map<std::string, std::string> query;
    for (const char* name : {"endpoint", "targetName", "type", "requestID"})
        if (req.has_param(name)) query[name] = req.get_param_value(name);
    SendUpload upload(services, *boundary, bodyLengthOf(req), std::move(query));
    bool ok = read([&](const char* data, std::size_t size) { return upload.feed(data, size); });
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
             .upload = [&services](const httplib::Request& req, httplib::Response& res,
                                   const BodyReader& read) { handleSendFile(services, req, res, read); },
             // Files of any size: the body is streamed, never held whole.
             .bodyLimit = std::numeric_limits<std::size_t>::max()}};
}

}  // namespace quorva
