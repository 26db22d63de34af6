#include "core/activity_log.h"
#include "core/broker.h"
#include "core/config.h"
#include "core/text.h"
#include "peer/inbound.h"

namespace quorva {
namespace {

bool isTransferType(const std::string& type) {
    return type == "file" || type == "image" || type == "text" || type == "code" || type == "link" ||
           type == "url" || type == "radioStation";
}

void handleDeviceListSync(PeerServices& services, platform::TcpConnection& conn, const NetworkPacket& request) {
    services.log.writeLog("Empfange Device-List-Sync von '" + request.DeviceName + "'...", "System");
    std::string peerName = services.settings.read().PeerName;
    auto reply = makeDeviceListReply(request, peerName, services.deviceUUID);
    writePacket(conn, reply);
    services.log.writeLog("Device-List-Sync an '" + request.DeviceName + "' zurückgesendet.", "System");
}

}  // namespace

void publishEvent(PeerServices& services, std::string_view event, const std::string& json) {
    services.broker.Broadcast(event, json);
}

void writeReply(PeerServices& services, platform::TcpConnection& conn, const NetworkPacket& request,
                const std::string& status) {
    std::string peerName = services.settings.read().PeerName;
    writePacket(conn, makeReplyPacket(request, status, peerName, services.deviceUUID));
}

void handleIncomingTCPConnection(PeerServices& services, platform::TcpConnection& conn) {
    services.log.writeLog("Neue TCP-Verbindung von " + conn.remoteAddress() + " geöffnet", "System");
    for (;;) {
        conn.setReadDeadline(platform::Clock::now() + packetReadTimeout);
        auto result = readPacket(conn);
        if (auto* error = std::get_if<FrameError>(&result)) {
            if (error->kind == FrameError::Kind::tooLarge)
                services.log.writeLog("Eingehende Paketlänge überschreitet das Limit von 50MB", "Error");
            else if (error->kind == FrameError::Kind::unreadable)
                services.log.writeLog("JSON Parsing Fehler für TCP-Paket: " + error->message, "Error");
            return;
        }
        auto& received = std::get<ReceivedPacket>(result);
        const std::string& type = received.decoded.packet.Type;
        NextStep next = NextStep::readNext;
        if (type == "deviceListSync") {
            handleDeviceListSync(services, conn, received.decoded.packet);
        } else if (type == "walkieTalkie") {
            next = handleWalkieTalkie(services, conn, received);
        } else if (type == "screenShareRequest" || type == "screenShareFrame" || type == "screenShareStop") {
            handleScreenSharePacket(services, received);
        } else if (isTransferType(type)) {
            next = handleTransferRequest(services, conn, received);
        } else {
            services.log.writeLog("Eingehendes TCP-Paket mit nicht unterstütztem Typ erhalten: " + clipText(type), "Incoming");
        }
        if (next == NextStep::close) return;
    }
}

}  // namespace quorva
