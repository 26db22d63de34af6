#include <algorithm>
#include <utility>

#include "core/activity_log.h"
#include "core/broker.h"
#include "core/config.h"
#include "core/text.h"
#include "peer/approval_gate.h"
#include "peer/device_trust.h"
#include "peer/file_stream.h"
#include "peer/inbound.h"

namespace quorva {
namespace {

NextStep handleDeviceListSync(PeerServices& services, platform::TcpConnection& conn, ReceivedPacket& received) {
    const NetworkPacket& request = received.decoded.packet;
    services.log.writeLog("Empfange Device-List-Sync von '" + request.DeviceName + "'...", LogCategory::system);
    std::string peerName = services.settings.read().PeerName;
    auto reply = makeDeviceListReply(request, peerName, services.deviceUUID);
    // A peer that has gone learns nothing more; the next read ends the connection.
    (void)writePacket(conn, reply);
    services.log.writeLog("Device-List-Sync an '" + request.DeviceName + "' zurückgesendet.", LogCategory::system);
    return NextStep::readNext;
}

NextStep forwardScreenShare(PeerServices& services, platform::TcpConnection&, ReceivedPacket& received) {
    handleScreenSharePacket(services, received);
    return NextStep::readNext;
}

using PacketHandler = NextStep (*)(PeerServices&, platform::TcpConnection&, ReceivedPacket&);

// How long the connection may then wait for its next packet: the idle
// time, or the read deadline of the packet format for the packets of a
// session a peer keeps open on purpose (a screen share pauses while its
// viewer decides; a device-list sync may be repeated on its connection).
enum class NextWait { idle, session };

// A packet that announces itself (a dialog, an event or a log line) counts
// against its sender's rate; beyond it the packet is answered like a
// refusal the sender understands, or dropped when it expects no answer.
NextStep refuseWithReply(PeerServices& services, platform::TcpConnection& conn, ReceivedPacket& received) {
    writeReply(services, conn, received.decoded.packet, "rejected", std::string(busyReason));
    return NextStep::readNext;
}

NextStep refuseStreamOffer(PeerServices& services, platform::TcpConnection& conn, ReceivedPacket& received) {
    const NetworkPacket& p = received.decoded.packet;
    if (p.Status != streamStatus::offer) return NextStep::readNext;
    std::string name = wireName(services.settings.read().PeerName);
    // The sender waits for the acknowledgement first, then for the decision.
    if (writePacket(conn, streamPacket(p, streamStatus::acknowledged, name, services.deviceUUID)).ok())
        (void)writePacket(conn, streamPacket(p, streamStatus::rejected, name, services.deviceUUID,
                                             encodeReason(busyReason)));
    return NextStep::close;
}

NextStep dropPacket(PeerServices&, platform::TcpConnection&, ReceivedPacket&) { return NextStep::readNext; }

struct PacketKind {
    std::string_view type;
    PacketHandler handle;
    PacketHandler refuse = nullptr;  // beyond the sender's rate; none: not counted
    NextWait wait = NextWait::idle;
};

// How each packet type is handled:
//  - transfers wait for the user's decision ("file_request"); once accepted
//    a file or image is stored as a file, a station as a ".radio" file, a
//    text in the history only ("file_received");
//  - a file too large for one packet is offered, approved the same way and
//    then streamed (stream_receive.cpp);
//  - a voice message is stored at once as an audio file ("clip_received");
//  - screen-share packets are stored nowhere and only become events;
//  - a device-list sync is answered on the connection.
constexpr PacketKind packetKinds[] = {
    {"file", handleTransferRequest, refuseWithReply},
    {"image", handleTransferRequest, refuseWithReply},
    {"text", handleTransferRequest, refuseWithReply},
    {"code", handleTransferRequest, refuseWithReply},
    {"link", handleTransferRequest, refuseWithReply},
    {"url", handleTransferRequest, refuseWithReply},
    {"radioStation", handleTransferRequest, refuseWithReply},
    {"fileStream", handleStreamOffer, refuseStreamOffer},
    {"walkieTalkie", handleWalkieTalkie, refuseWithReply},
    {"screenShareRequest", forwardScreenShare, dropPacket, NextWait::session},
    // Frames are the picture of a running share, not announcements.
    {"screenShareFrame", forwardScreenShare, nullptr, NextWait::session},
    {"screenShareStop", forwardScreenShare, dropPacket, NextWait::session},
    {"deviceListSync", handleDeviceListSync, dropPacket, NextWait::session},
};

const PacketKind* kindOf(std::string_view type) {
    for (const auto& kind : packetKinds)
        if (kind.type == type) return &kind;
    return nullptr;
}

// Every frame starts with the high byte of its length, 0 within the limit;
// a TLS handshake starts with 0x16. Both share the port: the first byte
// decides, and a plain connection goes on exactly as before.
constexpr std::uint8_t tlsHandshakeByte = 0x16;

bool openInbound(PeerServices& services, platform::TcpConnection& conn, const std::string& address, bool logged,
                 platform::Clock::time_point firstBy) {
    conn.setReadDeadline(firstBy);
    auto first = conn.peekByte();
    if (!first.ok() || first.value() != tlsHandshakeByte)
        return true;  // the frame reader reports what is wrong, as always
    const auto* identity = services.trust.identity();
    if (!identity) {
        if (logged)
            services.log.writeLog("TLS-Verbindung von " + address + " geschlossen: eigener Geräteschlüssel fehlt",
                                  LogCategory::warning);
        return false;
    }
    auto limit = platform::Clock::now() + services.tlsHandshakeTimeout;
    if (auto err = conn.startTls(*identity, platform::TlsRole::server, limit)) {
        if (logged)
            services.log.writeLog("TLS-Handshake mit " + address + " fehlgeschlagen: " +
                                      (err->kind == platform::SocketError::Kind::timeout ? "Zeitlimit überschritten"
                                                                                         : clipText(err->message)),
                                  LogCategory::warning);
        return false;
    }
    return services.trust.admit(conn);
}

// On an encrypted connection the packets speak for the device its
// certificate names, and for no other.
bool senderBound(PeerServices& services, platform::TcpConnection& conn, const NetworkPacket& packet,
                 const std::string& address) {
    if (!DeviceTrust::senderMatches(conn, packet.SenderUUID)) {
        services.log.writeLog("Verbindung von " + address + " geschlossen: Paket nennt ein anderes Gerät (" +
                                  clipText(packet.SenderUUID.value_or("")) + ") als das Zertifikat", LogCategory::warning);
        return false;
    }
    services.trust.noteSender(conn, packet.DeviceName, packet.SenderUUID);
    return true;
}

NextStep dispatch(PeerServices& services, platform::TcpConnection& conn, ReceivedPacket& received,
                  const PacketKind& kind, const std::string& address) {
    if (!kind.refuse || services.approvals.allowAnnouncement(address)) return kind.handle(services, conn, received);
    logRefusal(services, address, "rate",
               "Zu viele Anfragen von " + address + "; weitere werden vorerst sofort abgelehnt "
               "(diese Meldung höchstens einmal pro Minute).");
    return kind.refuse(services, conn, received);
}

}  // namespace

void publishEvent(PeerServices& services, std::string_view event, const std::string& json) {
    services.broker.Broadcast(event, json);
}

void writeReply(PeerServices& services, platform::TcpConnection& conn, const NetworkPacket& request,
                const std::string& status, std::optional<std::string> reason) {
    std::string peerName = services.settings.read().PeerName;
    auto reply = makeReplyPacket(request, status, peerName, services.deviceUUID);
    reply.TextContent = std::move(reason);
    // A peer that has gone learns nothing more; the next read ends the connection.
    (void)writePacket(conn, reply);
}

namespace {

// Packets whose content is a text of at most maxTextBytes.
bool textLike(std::string_view type) {
    return type == "text" || type == "code" || type == "link" || type == "url" || type == "radioStation";
}

// The longest frame such a text can come in: every byte escaped as
// "\u00XX", and room for the other fields.
std::size_t textFrameLimit(const ApprovalLimits& limits) { return 6 * limits.maxTextBytes + (64 << 10); }

// A text refused by its length alone is answered like any refused text.
void refuseFrame(PeerServices& services, platform::TcpConnection& conn, const std::string& address,
                 const FrameError& error) {
    if (!error.type.empty()) {
        logRefusal(services, address, "text",
                   "Unlesbares Paket von " + address + ": Text ist zu lang (höchstens " +
                       std::to_string(services.approvals.limits().maxTextBytes) + " Bytes); abgelehnt.");
        NetworkPacket request;
        request.Type = error.type;
        writeReply(services, conn, request, "rejected");
    } else if (error.budget == AddressQuota::Refusal::address)
        logRefusal(services, address, "frames",
                   "Zu viele gleichzeitig eingehende Pakete von " + address +
                       "; weitere werden abgelehnt (diese Meldung höchstens einmal pro Minute).");
    else
        logRefusal(services, "", "frames",
                   "Zu viele gleichzeitig eingehende Pakete; Paket von " + address +
                       " abgelehnt (diese Meldung höchstens einmal pro Minute).");
}

}  // namespace

void handleIncomingTCPConnection(PeerServices& services, platform::TcpConnection& conn,
                                 std::function<void()> firstPacket) {
    const std::string address = hostOfEndpoint(conn.remoteAddress());
    // A sender that opens connection after connection does not fill the log.
    const bool logged = services.approvals.allowConnectionLine(address);
    if (logged) services.log.writeLog("Neue TCP-Verbindung von " + conn.remoteAddress() + " geöffnet", LogCategory::system);
    // A handler that waits (for the user, for chunks) sets its own deadlines;
    // this one is only for the wait for the next packet.
    auto firstBy = platform::Clock::now() + services.idleTimeout;
    if (!openInbound(services, conn, address, logged, firstBy)) return;
    FrameAllowance allowance{services.approvals.framesInFlight(), limitKey(address), textLike,
                             textFrameLimit(services.approvals.limits())};
    for (;;) {
        allowance.waitUntil = std::min(firstBy, platform::Clock::now() + services.approvals.limits().frameWait);
        auto result = readPacket(conn, FramePace{firstBy, services.idleTimeout, packetReadTimeout}, &services.buffers,
                                 &allowance);
        if (!result.ok()) {
            const FrameError* error = &result.error();
            if (error->kind == FrameError::Kind::refused) return refuseFrame(services, conn, address, *error);
            if (!logged) return;
            // Bytes that are not TLS records inside an encrypted connection.
            if (conn.encrypted() && error->socket == platform::SocketError::Kind::other)
                services.log.writeLog("TLS-Verbindung von " + address + " geschlossen: " + clipText(error->message),
                                      LogCategory::warning);
            if (error->kind == FrameError::Kind::tooLarge)
                services.log.writeLog("Eingehende Paketlänge überschreitet das Limit von 50MB", LogCategory::error);
            else if (error->kind == FrameError::Kind::unreadable)
                services.log.writeLog("JSON Parsing Fehler für TCP-Paket: " + error->message, LogCategory::error);
            return;
        }
        auto& received = result.value();
        if (firstPacket) std::exchange(firstPacket, nullptr)();
        // A name is shown in dialogs, the history and the log: no controls
        // or direction overrides from another machine.
        received.decoded.packet.DeviceName = cleanPeerName(received.decoded.packet.DeviceName);
        if (!senderBound(services, conn, received.decoded.packet, address)) return;
        const PacketKind* kind = kindOf(received.decoded.packet.Type);
        if (!kind) {
            if (!services.approvals.allowAnnouncement(address)) return;
            services.log.writeLog("Eingehendes TCP-Paket mit nicht unterstütztem Typ erhalten: " +
                                      clipText(received.decoded.packet.Type), LogCategory::incoming);
            firstBy = platform::Clock::now() + services.idleTimeout;
            continue;
        }
        if (dispatch(services, conn, received, *kind, address) == NextStep::close) return;
        firstBy = platform::Clock::now() +
                  (kind->wait == NextWait::session ? std::chrono::milliseconds(packetReadTimeout) : services.idleTimeout);
    }
}

}  // namespace quorva
