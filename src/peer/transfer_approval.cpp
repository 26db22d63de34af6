// Files, images, text snippets and radio stations wait for the user's
// decision before anything is stored.
#include <ctime>

#include "core/activity_log.h"
#include "core/json_body.h"
#include "core/json_writer.h"
#include "core/text.h"
#include "peer/approval_gate.h"
#include "peer/base64.h"
#include "peer/device_trust.h"
#include "peer/file_naming.h"
#include "peer/inbound.h"
#include "peer/pending_transfers.h"
#include "peer/received_payload.h"
#include "peer/request_view.h"
#include "store/history.h"

namespace quorva {
namespace {

// Decides where the content waits: a file as decoded bytes in FileData, a station or text in
// TextContent.
enum class Kind { file, station, text };

// Every type not named here counts as text, so a new packet type ends in the history without a
// file unless it is added.
Kind kindOf(const std::string& type) {
    if (type == "file" || type == "image") return Kind::file;
    if (type == "radioStation") return Kind::station;
    return Kind::text;
}

// The record is JSON from the sender. Unreadable JSON, a failed read and an empty name all lead to
// "Radiosender".
std::string stationName(const std::string& record) {
    auto body = JsonBody::parse(record);
    std::string name;
    if (body.ok() && !body->readString("name", name).ok()) name.clear();
    return name.empty() ? "Radiosender" : clipText(name);
}

// For files whose sender gave no name. An image for which extensionOr() falls back to its default
// is named "Clipboard_", the time stamp and ".png".
std::string generatedFileName(const NetworkPacket& p) {
    bool image = p.Type == "image";
    std::string ext = extensionOr(p, image ? "png" : "bin");
    return cleanFilename(std::string(image ? "Clipboard" : "File") + "_" + fileTimeStamp() + "." + ext);
}

// Lengths are in bytes: a text of 30 stays whole, one of 31 becomes its first 27 and three dots,
// so the result never exceeds 30.
std::string shortText(const std::string& text) { return text.size() > 30 ? text.substr(0, 27) + "..." : text; }

std::string lastElement(const std::filesystem::path& path) { return path.filename().string(); }

// What prepare() learned and the later steps reuse. The size counts decoded bytes for a file and
// text bytes otherwise; the display name is also the name a file is stored under.
struct Request {
    Kind kind;
    std::string displayName;
    std::int64_t size = 0;
};

// Checks that the content is present, names the request and decodes the file bytes.
std::optional<Request> prepare(PeerServices& services, ReceivedPacket& received, PendingTransfer& transfer) {
    const NetworkPacket& p = received.decoded.packet;
    Request req{kindOf(p.Type), "", 0};
    if (req.kind == Kind::file) {
        if (!received.decoded.hasFileData) {
            services.log.writeLog("Erhaltenes Datei-Paket enthält keine Dateiinhalte", LogCategory::error);
            return std::nullopt;
        }
        // In a file packet the text field carries the file's name, not content. The name goes
        // through cleanFilename() here because storeAccepted() uses it for the file on disk.
        req.displayName = p.TextContent && !p.TextContent->empty() ? cleanFilename(*p.TextContent) : generatedFileName(p);
        // Decoding comes after naming so that the error entry can quote the name.
        if (Status decoded = decodeFileData(received, transfer.FileData); !decoded.ok()) {
            services.log.writeLog("Base64 Dekodierungsfehler für " + req.displayName + ": " + decoded.message(),
                                  LogCategory::error);
            return std::nullopt;
        }
        req.size = static_cast<std::int64_t>(transfer.FileData.size());
        return req;
    }
    // Only a missing text is refused; one that is present but empty goes on with size 0.
    if (!p.TextContent) {
        services.log.writeLog(req.kind == Kind::station ? "Erhaltenes Radiosender-Paket enthält keinen Inhalt"
                                                        : "Erhaltenes Text-Paket enthält keinen Inhalt",
                              LogCategory::error);
        return std::nullopt;
    }
    req.displayName = req.kind == Kind::station ? stationName(*p.TextContent) : shortText(*p.TextContent);
    req.size = static_cast<std::int64_t>(p.TextContent->size());
    return req;
}

// Images and files share one Kind, so the packet type is asked to tell them apart. The entry for a
// text leaves out the display name, which would be a piece of the text itself.
void logAnnouncement(PeerServices& services, const NetworkPacket& p, const Request& req) {
    std::string tail = " von Client '" + p.DeviceName + "' (P2P)... Warte auf Bestätigung durch User...";
    if (p.Type == "image") services.log.writeLog("Empfange Datei (Bild) '" + req.displayName + "'" + tail, LogCategory::incoming);
    else if (p.Type == "file") services.log.writeLog("Empfange Datei '" + req.displayName + "'" + tail, LogCategory::incoming);
    else if (req.kind == Kind::station)
        services.log.writeLog("Empfange Radiosender '" + req.displayName + "'" + tail, LogCategory::incoming);
    else services.log.writeLog("Empfange Text-Snippet" + tail, LogCategory::incoming);
}

HistoryItem historyItem(const NetworkPacket& p, const Request& req, const PendingTransfer& transfer,
                        const std::string& storedName) {
    return receivedHistoryItem(p, p.Type, transfer.TextContent, storedName, req.size);
}

// A text has no file, so its event carries the shortened text as "filename"; "type" is added for
// stations alone.
void publishReceived(PeerServices& services, const std::string& filename, bool station) {
    JsonWriter w;
    w.beginObject().member("filename", filename);
    if (station) w.member("type", "radioStation");
    w.endObject();
    publishEvent(services, "file_received", w.text());
}

// Stores an accepted request and records it; returns the reply status.
std::string storeAccepted(PeerServices& services, const NetworkPacket& p, const Request& req,
                          PendingTransfer& transfer) {
    // For a text the history entry is the storage, so this branch touches no file and never
    // returns "failed".
    if (req.kind == Kind::text) {
        services.history.appendToHistory(historyItem(p, req, transfer, ""));
        services.log.writeLog("Text-Snippet von '" + p.DeviceName + "' erfolgreich akzeptiert und in Historie gespeichert!",
                              LogCategory::success);
        publishReceived(services, req.displayName, false);
        return "accepted";
    }
    bool station = req.kind == Kind::station;
    // A station's name comes straight from its JSON record and is passed through cleanFilename()
    // only now, with its suffix: "Jazz" goes in as "Jazz.radio". File names had this step in
    // prepare().
    std::string name = station ? cleanFilename(req.displayName + ".radio") : req.displayName;
    auto stored = station ? storeNewFile(services.downloadsDir, name, transfer.TextContent.data(), transfer.TextContent.size())
                          : storeNewFile(services.downloadsDir, name, transfer.FileData.data(), transfer.FileData.size());
    // Given back before the result is checked, so the buffer returns after a failed write too.
    // FileData must not be read from here on; the history takes the size from `req`.
    services.buffers.put(std::move(transfer.FileData));
    if (!stored.ok()) {
        services.log.writeLog(std::string(station ? "Fehler beim Speichern der Radiosender-Datei: "
                                                  : "Fehler beim Speichern der Datei auf Disk: ") + stored.message(),
                              LogCategory::error);
        return "failed";
    }
    // Log, history and event use the name from the path that storeNewFile() returned, not the one
    // asked for.
    std::string storedName = lastElement(stored.value());
    if (station)
        services.log.writeLog("Radiosender '" + req.displayName + "' erfolgreich importiert und als '" + storedName +
                                  "' gespeichert!", LogCategory::success);
    else
        services.log.writeLog("Datei '" + req.displayName + "' erfolgreich heruntergeladen und als '" + storedName +
                                  "' gespeichert!", LogCategory::success);
    // File, history, event, in this order: the history never names a file whose storing failed,
    // and a browser reacting to the event finds the entry already appended.
    services.history.appendToHistory(historyItem(p, req, transfer, storedName));
    publishReceived(services, storedName, station);
    return "accepted";
}

// Texts, links, code and stations longer than any sender sends: refused
// before they are held.
bool textTooLong(PeerServices& services, const std::string& address, const NetworkPacket& p) {
    // A file's text field is only its name and is not measured here. A missing text passes as
    // well, and prepare() logs and refuses it.
    if (kindOf(p.Type) == Kind::file || !p.TextContent) return false;
    // A text of exactly maxTextBytes is still accepted.
    if (p.TextContent->size() <= services.approvals.limits().maxTextBytes) return false;
    logRefusal(services, address, "text",
               "Unlesbares Paket von " + address + ": Text mit " + std::to_string(p.TextContent->size()) +
                   " Bytes ist zu lang (höchstens " + std::to_string(services.approvals.limits().maxTextBytes) +
                   "); abgelehnt.");
    return true;
}

// The memory a request holds while it waits: its frame for a file, its text otherwise.
std::uint64_t heldBytes(const ReceivedPacket& received) {
    const NetworkPacket& p = received.decoded.packet;
    // Counted before decoding, so a file is charged with the length of its frame and not with its
    // decoded size.
    if (kindOf(p.Type) == Kind::file) return received.length;
    return p.TextContent ? p.TextContent->size() : 0;
}

}  // namespace

// Fills in the sender's standing, makes the request visible and either asks the user or accepts at
// once. The caller must have set the other fields before, since other threads can read the
// transfer as soon as it is inserted.
void announceRequest(PeerServices& services, const platform::TcpConnection& conn,
                     const std::shared_ptr<PendingTransfer>& transfer, const std::optional<std::string>& senderUUID) {
    auto standing = services.trust.standingOf(conn, senderUUID);
    transfer->Encrypted = standing.encrypted;
    transfer->DeviceState = std::string(stableCode(standing.state));
    transfer->Impersonates = standing.impersonates;
    // Inserted before the event goes out, so that a user who answers at once finds the ID.
    services.pending.insert(transfer);
    if (!standing.autoAccept) {
        publishEvent(services, "file_request", requestView(*transfer, services.approvals.limits().previewBytes));
        return;
    }
    services.log.writeLog("'" + transfer->FileName + "' von '" + transfer->DeviceName +
                              "' automatisch angenommen (verifiziertes Gerät)", LogCategory::success);
    JsonWriter w;
    w.beginObject()
        .member("requestID", transfer->RequestID)
        .member("deviceName", transfer->DeviceName)
        .member("filename", transfer->FileName)
        .endObject();
    publishEvent(services, "auto_accepted", w.text());
    // An automatic acceptance uses the same channel as the user's decision, so the caller needs no
    // second path. It is offered before the caller begins to wait, and the channel has to hold it
    // until then.
    transfer->ResponseChan.offer(Decision::accepted);
}

// Takes a request from its arrival to the reply. The calling task blocks until a decision or the
// time limit, so the sender's next packet is not read before that. Too long a text and unusable
// content close the connection; a refusal for lack of room, a decline and a failed write leave it
// open.
NextStep handleTransferRequest(PeerServices& services, platform::TcpConnection& conn, ReceivedPacket& received) {
    const NetworkPacket& p = received.decoded.packet;
    std::string address = hostOfEndpoint(conn.remoteAddress());
    // A sender that is refused learns it at once: "rejected", as for a decline.
    if (textTooLong(services, address, p)) {
        writeReply(services, conn, p, "rejected", std::string("Der Text ist zu lang"));
        return NextStep::close;
    }
    // Asked before prepare(), so a request that finds no room is refused without decoding its
    // content.
    auto place = admitRequest(services, address, heldBytes(received), clipText(p.DeviceName));
    if (!place) {
        writeReply(services, conn, p, "rejected", std::string(busyReason));
        return NextStep::readNext;
    }
    auto transfer = std::make_shared<PendingTransfer>();
    auto req = prepare(services, received, *transfer);
    // The frame is no longer needed: only the decoded content waits.
    received.decoded.rawFileData = {};
    received.decoded.unescapedFileData.reset();
    // Handed back before `req` is checked, so the frame is released even when prepare() failed.
    // The decoded file fields are cleared first, as they must not be used once the frame is gone.
    services.buffers.put(std::move(received.body));
    if (!req) return NextStep::close;

    transfer->RequestID = p.RequestID;
    transfer->DeviceName = p.DeviceName;
    transfer->FileName = req->displayName;
    transfer->Type = p.Type;
    transfer->Size = req->size;
    // Moved, not copied: the packet's own text is used up here, and later steps read it from the
    // transfer. prepare() has already made sure that it is present and taken its size.
    if (req->kind != Kind::file) transfer->TextContent = std::move(*received.decoded.packet.TextContent);
    logAnnouncement(services, p, *req);
    announceRequest(services, conn, transfer, p.SenderUUID);

    // When the time runs out the request is logged as expired and then treated as a decline, so
    // browser and sender are told the same as if the user had refused.
    auto decision = transfer->ResponseChan.waitFor(services.approvalTimeout);
    if (!decision) {
        services.log.writeLog("Übertragungsanfrage für '" + req->displayName + "' von '" + p.DeviceName +
                                  "' zeitlich abgelaufen.", LogCategory::warning);
        decision = Decision::declined;
    }
    // Taken out before the content is stored, so the request is no longer listed, or open to
    // another decision, while its buffer is written and given away.
    services.pending.remove(transfer);

    std::string status;
    std::optional<std::string> reason;
    if (*decision == Decision::accepted) {
        status = storeAccepted(services, p, *req, *transfer);
        // Only a failed write carries a reason; "accepted" and a decline go out without one.
        if (status == "failed") reason = "Der Empfänger konnte die Datei nicht speichern (Speicherplatz?)";
    } else {
        services.log.writeLog("Übertragung von '" + req->displayName + "' von '" + p.DeviceName + "' abgelehnt.",
                              LogCategory::warning);
        JsonWriter w;
        w.beginObject().member("requestID", p.RequestID).endObject();
        publishEvent(services, "file_declined", w.text());
        status = "rejected";
    }
    writeReply(services, conn, p, status, std::move(reason));
    return NextStep::readNext;
}

}  // namespace quorva
