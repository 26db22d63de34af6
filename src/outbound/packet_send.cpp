/*
 * Carries one packet to a receiver over a connection of its own and turns whatever happens into a
 * SendResult. A request held in memory is encoded into one frame; a PacketSender then dials,
 * writes the bytes and waits for the reply with the same request ID. open() has to succeed before
 * write() or finish(), which use conn_ unchecked, and after a failed write failure() gives the
 * result instead of finish(). The running_ record is shared with the list of running transfers,
 * through which a cancel reaches the connection.
 */
#include "outbound/packet_send.h"

#include "core/activity_log.h"
#include "core/broker.h"
#include "core/json_writer.h"
#include "core/text.h"
#include "outbound/secure_dial.h"
#include "peer/framing.h"

namespace quorva {
namespace {

// Handed on to each dial, not to the send as a whole: two addresses that both stay silent can use
// up 16 seconds.
constexpr auto connectLimit = std::chrono::seconds(8);

// Reads packets until one carries requestID. The loop has no limit of its own; the read deadline
// set once in open() ends it, and packets for other requests do not push that deadline back.
SendResult awaitReply(OutboundServices& services, platform::TcpConnection& conn, const std::string& requestID) {
    for (;;) {
        auto result = readPacket(conn);
        if (!result.ok()) {
            const FrameError* error = &result.error();
            switch (error->kind) {
                case FrameError::Kind::connection:
                    services.log.writeLog("TCP Verbindung geschlossen während des Wartens auf Bestätigung: " +
                                              error->message, LogCategory::error);
                    return SendOutcome::noAnswer;
                case FrameError::Kind::tooLarge:
                    services.log.writeLog("Antwort des Empfängers überschreitet das Limit von 50MB", LogCategory::error);
                    return SendOutcome::replyTooLarge;
                case FrameError::Kind::cut:
                case FrameError::Kind::refused:
                    services.log.writeLog("Lesefehler bei Empfängerantwort: " + error->message, LogCategory::error);
                    return SendOutcome::replyUnreadable;
                // An undecodable packet costs only itself: unlike the cases above it does not end
                // the wait, so a later packet with the right ID can still settle the send.
                case FrameError::Kind::unreadable:
                    services.log.writeLog("Fehler beim Dekodieren des Antwort-Pakets: " + error->message, LogCategory::error);
                    continue;
            }
        }
        auto& received = result.value();
        services.log.writeLog("[DEBUG] Empfangene Rohdaten: " + clipText(received.text()), LogCategory::system);
        const NetworkPacket& reply = received.decoded.packet;
        if (!equalFold(reply.RequestID, requestID)) {
            services.log.writeLog("Ignoriere anderes Paket (Typ: " + clipText(reply.Type) + ", ID: " +
                                      clipText(reply.RequestID) + ") während des Wartens auf ID " + requestID,
                                  LogCategory::system);
            continue;
        }
        services.log.writeLog("Antwort erhalten: Status=" + reply.Status + " von " + reply.DeviceName, LogCategory::system);
        noteReceiverAnswered(services, conn, reply);
        if (reply.Status == "accepted") return SendOutcome::delivered;
        // A Quorva receiver names a refusal of its own (busy, no space); a
        // decline by its user carries no reason.
        if (reply.TextContent && !reply.TextContent->empty())
            return refusedBecause(clipText(*reply.TextContent));
        return SendResult{SendOutcome::declined, {reply.DeviceName, reply.Status}};
    }
}

}  // namespace

namespace {

struct RefusalOutcome {
    DialRefusal refusal;
    SendOutcome outcome;
};
constexpr RefusalOutcome refusalOutcomes[] = {
    {DialRefusal::noDevice, SendOutcome::otherDevice},
    {DialRefusal::otherDevice, SendOutcome::otherDevice},
    {DialRefusal::keyMismatch, SendOutcome::keyMismatch},
    {DialRefusal::keyConflict, SendOutcome::keyConflict},
};

SendResult notTheDevice(OutboundServices& services, const DialTarget& target, DialRefusal refusal) {
    SendOutcome outcome = SendOutcome::otherDevice;
    for (const auto& row : refusalOutcomes)
        if (row.refusal == refusal) outcome = row.outcome;
    const std::string name = !target.name.empty() ? target.name : !target.deviceUUID.empty() ? target.deviceUUID
                                                                                                : target.address;
    SendResult result{outcome, {name}};
    JsonWriter w;
    w.beginObject()
        .member("uuid", target.deviceUUID)
        .member("name", name)
        .member("reason", std::string(refusalCode(outcome)))
        .member("message", sendOutcomeText(result))
        .endObject();
    services.broker.Broadcast("device_warning", w.text());
    return result;
}

}  // namespace

Result<std::unique_ptr<platform::TcpConnection>, SendResult> dialReceiver(OutboundServices& services,
                                                                          const DialTarget& target) {
    const std::string& address = target.address;
    services.log.writeLog("Verbinde mit P2P Peer auf " + address + "...", LogCategory::system);
    auto connected = dialSecure(services, target, connectLimit);
    if (!connected.ok()) {
        const DialFailure* failed = &connected.error();
        services.log.writeLog("Verbindungsfehler zu " + address + ": " + failed->error.message, LogCategory::error);
        // The refusal is tested first and is the only failure that warns the page. What no test
        // catches, such as a handshake that failed without a timeout, ends as unreachable.
        if (failed->refusal != DialRefusal::none) return notTheDevice(services, target, failed->refusal);
        if (failed->ownKeyMissing) return SendResult{SendOutcome::ownKeyMissing};
        // Reached, but it stopped reading: as a plain write that stalls.
        if (failed->stalledAfterConnect) return SendResult{SendOutcome::brokeInData, {}};
        return SendResult{SendOutcome::unreachable, {address}};
    }
    return std::move(connected.value());
}

void noteReceiverAnswered(OutboundServices& services, const platform::TcpConnection& conn,
                          const NetworkPacket& reply) {
    services.trust.noteReply(conn, reply.DeviceName, conn.remoteAddress());
}

// Keeps a reference to `packet`, so the packet has to outlive the sender. The record is filled
// here, but only open() puts it on the list.
PacketSender::PacketSender(OutboundServices& services, const NetworkPacket& packet, std::string fileName,
                           std::string targetName)
    : services_(services), packet_(packet), running_(std::make_shared<RunningTransfer>()) {
    running_->requestID = packet.RequestID;
    running_->direction = TransferDirection::out;
    running_->fileName = std::move(fileName);
    running_->peer = std::move(targetName);
}

// The cancel callback holds `this` and uses conn_, so the record leaves the list before the
// members are destroyed.
PacketSender::~PacketSender() { services_.running.remove(running_); }

std::optional<SendResult> PacketSender::open(const DialTarget& target) {
    auto connected = dialReceiver(services_, target);
    if (!connected.ok()) return connected.error();
    // Has to be set before the callback below is registered, because a cancel may come at once and
    // uses it.
    conn_ = std::move(connected.value());
    // One deadline for the whole exchange: a peer that stops reading ends the
    // write at it, just as one that never answers ends the wait.
    auto deadline = platform::Clock::now() + services_.sendExchangeLimit;
    conn_->setReadDeadline(deadline);
    conn_->setWriteDeadline(deadline);
    // The page may cancel while the frame is written or the receiver decides.
    services_.running.add(running_, [this] { conn_->shutdown(); });
    return std::nullopt;
}

// writeAll() gives an error or nothing, hence the turned-round test. written_ counts whole pieces
// only; bytes of a piece that broke midway are left out.
bool PacketSender::write(const void* data, std::size_t size) {
    if (conn_->writeAll(data, size)) return false;
    written_ += size;
    return true;
}

SendResult PacketSender::failure() const {
    // A cancel shuts the connection down and so shows up as a failed write too; asking for it
    // first keeps it from being reported as a broken connection.
    if (running_->cancelled) return SendOutcome::cancelledHere;
    // The first 4 bytes are the header. sendFrame() writes them as a piece of their own, so a
    // break there leaves written_ at 0, and a break in the rest leaves it at 4, which counts as
    // data.
    if (written_ < 4) return SendOutcome::brokeInHeader;
    return SendOutcome::brokeInData;
}

SendResult PacketSender::finish() {
    if (packet_.Type == "walkieTalkie")
        services_.log.writeLog("Walkie-Talkie Sprachnachricht an '" + running_->peer +
                                   "' gesendet. Warte auf Bestätigung...", LogCategory::system);
    else
        services_.log.writeLog("Datei-Stream für '" + running_->fileName + "' an '" + running_->peer +
                                   "' gesendet. Warte auf Bestätigung...", LogCategory::system);
    auto result = awaitReply(services_, *conn_, packet_.RequestID);
    // The reply is in (or the wait ended): a later cancel is refused, as
    // the receiver has decided; a cancel before it wins.
    if (!services_.running.finish(*running_)) {
        // The result already read is dropped, even a delivered one, so the caller hears the same
        // verdict that is published here.
        publishCancelled(services_.broker, *running_, false);
        return SendOutcome::cancelledHere;
    }
    return result;
}

SendResult sendFrame(OutboundServices& services, const DialTarget& target, const SendRequest& request,
                     const NetworkPacket& packet, platform::LargeBuffer frame) {
    PacketSender sender(services, packet, request.fileName, request.targetName);
    if (auto failure = sender.open(target)) return *failure;
    // The frame must hold at least 4 bytes: the length is passed as an unsigned size, where 3 - 4
    // wraps to a huge number.
    if (!sender.write(frame.data(), 4) || !sender.write(frame.data() + 4, frame.size() - 4)) return sender.failure();
    // Given back before the wait, which can last as long as the exchange limit and needs none of
    // these bytes. After a failed write the buffer is not given back.
    services.buffers.put(std::move(frame));
    return sender.finish();
}

SendResult sendWhole(OutboundServices& services, const DialTarget& target, SendRequest& request) {
    if (auto problem = requestProblem(request)) return *problem;
    NetworkPacket packet = buildPacket(services, request, requestIDOr(request.requestID));
    auto frame = carriesText(packet.Type)
                     ? encodeFrame(packet)
                     : encodeFrame(packet, std::span<const std::uint8_t>(request.content.data(), request.content.size()));
    request.content.release();  // the frame holds everything now
    // The content is already released here, so a caller cannot try the same request again after
    // this result.
    if (!frame) return SendOutcome::unencodable;
    return sendFrame(services, target, request, packet, std::move(*frame));
}

}  // namespace quorva
