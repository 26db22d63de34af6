// Packets that need no decision: voice messages are stored at once, and
// screen-share packets become browser events without being interpreted.
#include <ctime>

#include "core/activity_log.h"
#include "core/json_writer.h"
#include "core/std_logger.h"
#include "peer/base64.h"
#include "peer/file_naming.h"
#include "peer/inbound.h"
#include "peer/received_payload.h"
#include "store/history.h"

namespace quorva {

// Stores a voice message without asking. The sender gets a reply only when everything worked:
// missing audio, a decoding error and a failed write each log an error and close the connection
// instead.
NextStep handleWalkieTalkie(PeerServices& services, platform::TcpConnection& conn, ReceivedPacket& received) {
    const NetworkPacket& p = received.decoded.packet;
    if (!received.decoded.hasFileData) {
        services.log.writeLog("Erhaltenes Walkie-Talkie-Paket enthält keine Audiodaten", LogCategory::error);
        return NextStep::close;
    }
    // The name is made from the time stamp, not taken from the sender; only the extension can come
    // from the packet, with "wav" as the default.
    std::string name = cleanFilename("WalkieTalkie_" + fileTimeStamp() + "." + extensionOr(p, "wav"));

    platform::LargeBuffer audio;
    if (Status decoded = decodeFileData(received, audio); !decoded.ok()) {
        services.log.writeLog("Base64 Dekodierungsfehler für Walkie-Talkie-Audio: " + decoded.message(), LogCategory::error);
        return NextStep::close;
    }
    const std::size_t size = audio.size();
    auto stored = storeNewFile(services.downloadsDir, name, audio.data(), size);
    if (!stored.ok()) {
        services.log.writeLog("Fehler beim Speichern der Walkie-Talkie-Audiodatei: " + stored.message(), LogCategory::error);
        return NextStep::close;
    }
    // From here on the name that storeNewFile() settled on counts, in the log, the history and the
    // event alike.
    std::string storedName = stored->filename().string();
    services.log.writeLog("Walkie-Talkie Sprachnachricht von '" + p.DeviceName + "' erhalten und als '" + storedName +
                              "' gespeichert!", LogCategory::success);

    // Recorded before the event and the reply, so "accepted" tells the sender that the message is
    // both stored and in the history. The empty argument is the text, which a voice message lacks.
    services.history.appendToHistory(
        receivedHistoryItem(p, "walkieTalkie", "", storedName, static_cast<std::int64_t>(size)));

    JsonWriter w;
    w.beginObject().member("filename", storedName).member("sender", p.DeviceName).member("type", "walkieTalkie").endObject();
    publishEvent(services, "clip_received", w.text());
    writeReply(services, conn, p, "accepted");
    return NextStep::readNext;
}

// Sends no reply, whatever the packet holds. All three events pass the packet's RequestID on as
// "sessionId", by which the browser can match frames and stop to their request.
void handleScreenSharePacket(PeerServices& services, const ReceivedPacket& received) {
    const NetworkPacket& p = received.decoded.packet;
    JsonWriter w;
    if (p.Type == "screenShareRequest") {
        services.log.writeLog("Empfange screenshare request von '" + p.DeviceName + "' (Status: " + p.Status +
                                  ", ID: " + p.RequestID + ")", LogCategory::system);
        // A request without a target device carries an empty "target", so the member is present
        // either way.
        w.beginObject()
            .member("sender", p.DeviceName)
            .member("sessionId", p.RequestID)
            .member("status", p.Status)
            .member("target", p.TargetDeviceName.value_or(""))
            .endObject();
        publishEvent(services, "screenshare_request", w.text());
    } else if (p.Type == "screenShareFrame") {
        std::string_view frame = received.decoded.fileData();
        // Frames go to the diagnostics instead of the activity log, and are noted even when they
        // turn out to hold no data and cause no event.
        services.diagnostics.print("[DEBUG] Empfange screenshare frame von '" + p.DeviceName + "' (Groesse: " +
                                   std::to_string(frame.size()) + ", ID: " + p.RequestID + ")\n");
        if (!received.decoded.hasFileData) return;
        // Reserves once for a large frame. The braces, keys, quotes and commas take 39 bytes, so
        // 64 leaves 25 for escapes; more than that only makes the text grow again.
        w.reserve(frame.size() + p.DeviceName.size() + p.RequestID.size() + 64);
        w.beginObject().member("frame", frame).member("sender", p.DeviceName).member("sessionId", p.RequestID).endObject();
        publishEvent(services, "screenshare_frame", w.text());
    } else {
        // Every type other than the two above is handled as a stop, so the caller must pass only
        // screen-share packets.
        services.log.writeLog("Empfange screenshare stop von '" + p.DeviceName + "' (ID: " + p.RequestID + ")",
                              LogCategory::system);
        w.beginObject().member("sender", p.DeviceName).member("sessionId", p.RequestID).endObject();
        publishEvent(services, "screenshare_stop", w.text());
    }
}

}  // namespace quorva
