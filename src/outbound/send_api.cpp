#include "outbound/send_api.h"

#include <cstring>

#include "core/activity_log.h"
#include "core/config.h"
#include "core/http_server.h"
#include "core/identity.h"
#include "core/json_writer.h"
#include "core/text.h"
#include "discovery/endpoint.h"
#include "peer/framing.h"

namespace quorva {
namespace {

constexpr auto connectLimit = std::chrono::seconds(8);

// The upload's own errors end with a line break; the exchange's do not.
HttpAnswer uploadError(int status, std::string_view error) { return jsonError(status, error, true); }

// Stations and text snippets travel as the packet's text content, not as a
// file; a snippet ends up whole in the receiver's history, so it stays small.
bool isSnippet(const std::string& type) { return type == "text" || type == "link" || type == "url" || type == "code"; }
bool carriesText(const std::string& type) { return type == "radioStation" || isSnippet(type); }
constexpr std::size_t maxSnippetBytes = 1 << 20;

// "host:port" into its parts; IPv6 hosts come in square brackets.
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
    const std::string requestID = generateUUID();
    NetworkPacket packet = buildPacket(services, request, requestID);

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

    auto frame = carriesText(packet.Type) ? encodeFrame(packet)
                         : encodeFrame(packet, std::span<const std::uint8_t>(request.content.data(), request.content.size()));
    request.content.release();  // the frame holds everything now
    if (!frame) return uploadError(500, "Fehler beim Serialisieren des Pakets");
    if (conn.writeAll(frame->data(), 4)) return uploadError(500, "Verbindungsabbruch beim Senden des Headers");
    if (conn.writeAll(frame->data() + 4, frame->size() - 4))
        return uploadError(500, "Verbindungsabbruch beim Senden der Daten");
    frame->release();

    if (packet.Type == "walkieTalkie")
        services.log.writeLog("Walkie-Talkie Sprachnachricht an '" + request.targetName +
                                  "' gesendet. Warte auf Bestätigung...", "System");
    else
        services.log.writeLog("Datei-Stream für '" + request.fileName + "' an '" + request.targetName +
                                  "' gesendet. Warte auf Bestätigung...", "System");
    return awaitReply(services, conn, requestID);
}

void handleSendFile(OutboundServices& services, const httplib::Request& req, httplib::Response& res,
                    const httplib::ContentReader& reader) {
    auto answer = [&](HttpAnswer a) { writeAnswer(res, std::move(a)); };
    if (!req.is_multipart_form_data()) {
        reader([](const char*, std::size_t) { return true; });
        return answer(uploadError(400, "Dateigröße überschreitet Limit: request Content-Type isn't multipart/form-data"));
    }
    SendRequest request;
    // The file is at most the whole body: one buffer of that size, no moves.
    if (req.has_header("Content-Length")) {
        try {
            request.content.reserve(std::stoull(req.get_header_value("Content-Length")));
        } catch (...) {
        }
    }
    std::map<std::string, std::string> fields;
    std::string currentField;
    bool inFile = false, haveFile = false, outOfMemory = false;
    bool ok = reader(
        [&](const httplib::MultipartFormData& part) {
            inFile = part.name == "file" && !part.filename.empty() && !haveFile;
            if (inFile) {
                haveFile = true;
                request.fileName = lastPathElement(part.filename);
            }
            currentField = part.filename.empty() ? part.name : std::string();
            if (!currentField.empty()) fields.try_emplace(currentField);
            return true;
        },
        [&](const char* data, std::size_t size) {
            if (inFile) {
                std::size_t at = request.content.size();
                if (!request.content.resize(at + size)) {
                    outOfMemory = true;
                    return false;
                }
                std::memcpy(request.content.data() + at, data, size);
            } else if (!currentField.empty()) {
                fields[currentField].append(data, size);
            }
            return true;
        });
    if (outOfMemory) return answer(uploadError(500, "Datei konnte nicht gelesen werden"));
    if (!ok) return answer(uploadError(400, "Dateigröße überschreitet Limit: multipart: fehlerhafter Formularinhalt"));
    auto value = [&](const std::string& name) {
        if (req.has_param(name)) return req.get_param_value(name);
        auto it = fields.find(name);
        return it == fields.end() ? std::string() : it->second;
    };
    request.endpoint = value("endpoint");
    request.targetName = value("targetName");
    request.type = value("type");
    answer(answerSend(services, request, haveFile));
}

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
                                   const httplib::ContentReader& reader) { handleSendFile(services, req, res, reader); },
             // The largest file that fits into one packet (Base64 makes it a
             // third larger) plus the form around it.
             .bodyLimit = maxPacketLength / 4 * 3 + (1 << 20)}};
}

}  // namespace quorva
