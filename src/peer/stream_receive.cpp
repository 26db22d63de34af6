// A streamed file: acknowledged at once, approved like every transfer, then
// written to a partial file as its chunks arrive and renamed to its final
// name only when size and SHA-256 of the bytes on disk agree. A partial file
// belongs to one running transfer at a time; a second offer for it (the
// same file from the same sender while the first still runs) is refused,
// since a copy of its own would only store the same file twice. A partial
// file whose connection broke stays for a day, so the same file from the
// same sender continues where it stopped. An accepted transfer must keep
// making progress, or it ends.
#include <vector>

#include "core/activity_log.h"
#include "core/config.h"
#include "core/json_writer.h"
#include "core/text.h"
#include "peer/approval_gate.h"
#include "peer/chunk_receiver.h"
#include "peer/file_naming.h"
#include "peer/file_stream.h"
#include "peer/inbound.h"
#include "peer/partial_files.h"
#include "peer/partial_store.h"
#include "peer/peer_services.h"
#include "peer/pending_transfers.h"
#include "peer/received_payload.h"
#include "peer/request_view.h"
#include "peer/running_transfers.h"
#include "peer/stream_receive.h"
#include "platform/file_writer.h"
#include "platform/hash.h"
#include "platform/platform.h"
#include "store/history.h"

namespace quorva {
namespace {

namespace fs = std::filesystem;

constexpr auto watchStep = std::chrono::milliseconds(200);

// What the sender learns when the space is missing: only that it is; the
// figures go to this machine's log.
constexpr const char* noSpaceReason = "Nicht genug freier Speicherplatz beim Empfänger";
constexpr const char* inUseReason = "Diese Datei wird von diesem Absender bereits empfangen";

// How the wait for the user ended: a decision, the sender withdrew (it
// cancelled or went away), or no decision came in time.
enum class WaitEnd { accepted, declined, senderLeft, timedOut };

// The user's decision, watching the connection meanwhile: a sender that
// cancels or goes away ends the wait at once.
WaitEnd awaitDecision(PeerServices& s, platform::TcpConnection& conn, PendingTransfer& pending) {
    auto until = platform::Clock::now() + s.approvalTimeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - platform::Clock::now());
        if (left.count() <= 0) return WaitEnd::timedOut;
        if (auto decision = pending.ResponseChan.waitFor(std::min(left, std::chrono::milliseconds(watchStep))))
            return *decision == Decision::accepted ? WaitEnd::accepted : WaitEnd::declined;
        if (conn.readable()) return WaitEnd::senderLeft;
    }
}

// Lets a cancelling sender read our last packet before the connection closes.
void drain(platform::TcpConnection& conn) {
    conn.setReadDeadline(platform::Clock::now() + std::chrono::seconds(2));
    char sink[64 << 10];
    while (!conn.readExactly(sink, sizeof sink)) {
    }
}

// The sender's closing packet: the digest of the whole file.
std::optional<std::string> readDigest(platform::TcpConnection& conn) {
    auto result = readPacket(conn);
    if (!result.ok()) return std::nullopt;
    const NetworkPacket& p = result->decoded.packet;
    if (p.Type != streamPacketType || p.Status != streamStatus::complete || !p.TextContent) return std::nullopt;
    return *p.TextContent;
}

// Whose partial files these are: the sender's id, else its name.
std::string senderKey(const NetworkPacket& p) {
    return p.SenderUUID && !p.SenderUUID->empty() ? *p.SenderUUID : p.DeviceName;
}

std::string displayName(const NetworkPacket& p, const StreamOffer& offer) {
    if (!offer.name.empty()) return cleanFilename(offer.name);
    return cleanFilename("File_" + fileTimeStamp() + "." + extensionOr(p, "bin"));
}

// One offered file, from its offer to its end, on the connection's thread.
// The steps run in this order, each only when the one before went on:
// offer (read and acknowledged), check (its partial file free and the space
// there, before the user is asked), approve (the user decides), claim (the
// partial file and the space taken), receive (the chunks into the file),
// digest (size and SHA-256 of what the file holds against the sender's),
// and settle (stored under its final name, kept for a resume, or removed;
// the sender told which).
class IncomingStream {
public:
    IncomingStream(PeerServices& s, platform::TcpConnection& conn, const NetworkPacket& offer)
        : s_(s), conn_(conn), offer_(offer) {}

    NextStep run() {
        if (!readOffer() || !check()) return NextStep::close;
        s_.log.writeLog("Empfange Datei '" + name_ + "' (" + megabytesText(size_) + ") von Client '" +
                            offer_.DeviceName + "' (P2P)... Warte auf Bestätigung durch User...", LogCategory::incoming);
        startRunning();
        bool keepOpen = false;
        if (approve() && claim()) {
            if (auto end = receive()) keepOpen = settle(*end);
        }
        s_.running.remove(running_);
        return keepOpen ? NextStep::readNext : NextStep::close;
    }

private:
    // Acknowledges the offer and reads what it announces.
    bool readOffer() {
        answer(streamStatus::acknowledged);
        auto offer = offer_.TextContent ? decodeOffer(*offer_.TextContent) : std::nullopt;
        if (!offer) {
            s_.log.writeLog("Ungültiges Datei-Angebot von '" + offer_.DeviceName + "'", LogCategory::error);
            fail("Ungültiges Datei-Angebot");
            return false;
        }
        s_.partials.sweepIfDue();
        name_ = displayName(offer_, *offer);
        size_ = offer->size;
        partial_ = partialPathOf(s_.downloadsDir, senderKey(offer_), offer->name, offer->size);
        return true;
    }

    // The same test the claim makes after the decision, so that the user is
    // not asked for a file that could not be taken now.
    bool check() {
        auto refused = s_.partials.refusal(partial_, size_, resumableBytes(s_.partials, partial_, size_));
        if (refused) refuse(*refused);
        return !refused;
    }

    void startRunning() {
        running_ = std::make_shared<RunningTransfer>();
        running_->requestID = offer_.RequestID;
        running_->direction = TransferDirection::in;
        running_->fileName = name_;
        running_->peer = offer_.DeviceName;
        running_->total = size_;
        // A cancel while the user still decides ends the wait like a decline.
        s_.running.add(running_, [&s = s_, id = offer_.RequestID] { s.pending.offerDecision(id, Decision::declined); });
    }

    // Waits for the user; true when the file was accepted.
    bool approve() {
        auto place = admitRequest(s_, hostOfEndpoint(conn_.remoteAddress()), 0, offer_.DeviceName);
        if (!place) {
            answer(streamStatus::rejected, encodeReason(busyReason));
            return false;
        }
        auto pending = std::make_shared<PendingTransfer>();
        pending->RequestID = offer_.RequestID;
        pending->DeviceName = offer_.DeviceName;
        pending->FileName = name_;
        pending->Type = "file";
        pending->Size = static_cast<std::int64_t>(size_);
        announceRequest(s_, conn_, pending, offer_.SenderUUID);
        WaitEnd decision = awaitDecision(s_, conn_, *pending);
        s_.pending.remove(pending);
        if (decision == WaitEnd::accepted && !running_->cancelled) return true;
        if (decision == WaitEnd::senderLeft) {
            s_.log.writeLog("Übertragungsanfrage für '" + name_ + "' wurde von '" + offer_.DeviceName +
                                "' zurückgezogen.", LogCategory::warning);
            publishCancelled(s_.broker, *running_, true);
            publishDeclined();  // closes the approval dialog
            return false;
        }
        if (decision == WaitEnd::timedOut)
            s_.log.writeLog("Übertragungsanfrage für '" + name_ + "' von '" + offer_.DeviceName +
                                "' zeitlich abgelaufen.", LogCategory::warning);
        s_.log.writeLog("Übertragung von '" + name_ + "' von '" + offer_.DeviceName + "' abgelehnt.", LogCategory::warning);
        publishDeclined();
        answer(streamStatus::rejected);
        return false;
    }

    // Takes the partial file with the bytes it still needs reserved; the
    // claim lasts until the file is stored or given up.
    bool claim() {
        offset_ = resumableBytes(s_.partials, partial_, size_);
        auto claimed = s_.partials.claim(partial_, size_, offset_);
        if (claimed.ok()) {
            claim_ = std::move(claimed.value());
            return true;
        }
        refuse(claimed.error());
        return false;
    }

    // The chunks from `offset_` on, flushed to the disk when complete;
    // nullopt when the partial file could not be opened (the sender told).
    std::optional<DataEnd> receive() {
        platform::FileWriter out;
        if (!out.open(partial_, offset_ > 0).ok()) {
            s_.log.writeLog("Fehler beim Speichern der Datei auf Disk: " + partial_.string(), LogCategory::error);
            fail("Der Empfänger konnte die Datei nicht anlegen");
            return std::nullopt;
        }
        if (offset_ > 0)
            s_.log.writeLog("Setze Übertragung von '" + name_ + "' bei Byte " + std::to_string(offset_) + " fort.",
                            LogCategory::incoming);
        answer(streamStatus::accepted, encodeOffset(offset_));
        ProgressReporter progress(s_.broker, *running_);
        got_ = offset_;
        progress.report(got_);
        // Bytes an earlier connection wrote are hashed from the disk at the end.
        if (offset_ == 0) hash_.emplace();
        ChunkSink sink{out, hash_ ? &*hash_ : nullptr, *claim_};
        DataEnd end = receiveChunks(s_.streamProgress, conn_, sink, got_, *running_, progress);
        // A whole file is on the disk before it gets its name and the sender
        // its answer; the windows went to the disk as they arrived, so this
        // waits for the last one only.
        if (end == DataEnd::complete && !out.sync().ok()) end = DataEnd::disk;
        if (!out.close().ok() && end == DataEnd::complete) end = DataEnd::disk;
        return end;
    }

    // The digest of what the partial file holds, when it has exactly the
    // announced size and matches the sender's: what this connection hashed
    // while writing when it wrote the whole file, else the file on disk.
    std::optional<std::string> digest() {
        auto sent = readDigest(conn_);
        std::error_code ec;
        if (!sent || got_ != size_ || fs::file_size(partial_, ec) != size_ || ec) return std::nullopt;
        auto stored = hash_ ? std::optional<std::string>(hash_->finishHex()) : digestOnDisk(partial_, size_);
        if (!stored || *stored != *sent) return std::nullopt;
        return stored;
    }

    // What follows the chunks; false when the connection must close.
    bool settle(DataEnd end) {
        switch (end) {
            case DataEnd::complete:
                return store();
            case DataEnd::cut:
                s_.log.writeLog("Verbindung während der Übertragung von '" + name_ + "' abgebrochen (" +
                                    std::to_string(got_) + " von " + std::to_string(size_) +
                                    " Bytes); die Teildatei bleibt für eine Fortsetzung erhalten.", LogCategory::warning);
                publishCancelled(s_.broker, *running_, true);
                return false;
            case DataEnd::disk:
                // Space is the only problem: what arrived stays, and the send
                // after space was freed goes on from there.
                s_.log.writeLog("Fehler beim Speichern der Datei auf Disk: " + name_ + " (" + std::to_string(got_) +
                                    " von " + std::to_string(size_) +
                                    " Bytes); die Teildatei bleibt für eine Fortsetzung erhalten.", LogCategory::error);
                fail("Der Empfänger konnte die Datei nicht speichern (Speicherplatz?)");
                publishFailed(s_.broker, *running_, "Die Datei konnte nicht gespeichert werden (Speicherplatz?)", true);
                return false;
            case DataEnd::cancelledThere:
                s_.log.writeLog("Übertragung von '" + name_ + "' wurde von '" + offer_.DeviceName + "' abgebrochen.",
                                LogCategory::warning);
                publishCancelled(s_.broker, *running_, true);
                break;
            case DataEnd::cancelledHere:
                cancelledHere();
                break;
            case DataEnd::tooSlow:
                s_.log.writeLog("Übertragung von '" + name_ + "' von '" + offer_.DeviceName +
                                    "' beendet: weniger als " + std::to_string(s_.streamProgress.minBytes) +
                                    " Bytes in " + std::to_string(s_.streamProgress.window.count()) + " ms.",
                                LogCategory::error);
                fail("Die Übertragung kam nicht voran und wurde beendet");
                publishCancelled(s_.broker, *running_, true);
                break;
            case DataEnd::invalid:
                s_.log.writeLog("Ungültige Daten bei der Übertragung von '" + name_ + "'", LogCategory::error);
                fail("Ungültige Daten während der Übertragung");
                publishFailed(s_.broker, *running_, "Ungültige Daten während der Übertragung", false);
                break;
        }
        removePartial();
        return false;
    }

    // Checks the digest, then renames and records the file. A cancel that
    // came before the rename wins; a file that does not match, or cannot
    // be renamed, is removed and the sender told.
    bool store() {
        auto stored = digest();
        if (!stored) {
            removePartial();
            s_.log.writeLog("Prüfsumme oder Größe von '" + name_ + "' stimmt nicht; die Datei wurde verworfen.",
                            LogCategory::error);
            fail("Die empfangene Datei ist unvollständig oder beschädigt (Prüfsumme stimmt nicht)");
            return true;
        }
        if (!s_.running.finish(*running_)) {
            cancelledHere();
            removePartial();
            return false;
        }
        auto moved = moveToFinalName(s_.downloadsDir, partial_, name_, *stored, size_);
        if (!moved.ok()) {
            removePartial();
            s_.log.writeLog("Fehler beim Speichern der Datei auf Disk: " + moved.message(), LogCategory::error);
            fail("Der Empfänger konnte die Datei nicht speichern");
            return true;
        }
        std::string storedName = moved->filename().string();
        s_.log.writeLog("Datei '" + name_ + "' erfolgreich heruntergeladen und als '" + storedName + "' gespeichert!",
                        LogCategory::success);
        s_.history.appendToHistory(
            receivedHistoryItem(offer_, "file", "", storedName, static_cast<std::int64_t>(size_)));
        JsonWriter w;
        w.beginObject().member("filename", storedName).endObject();
        publishEvent(s_, "file_received", w.text());
        answer(streamStatus::stored);
        return true;
    }

    void cancelledHere() {
        s_.log.writeLog("Übertragung von '" + name_ + "' abgebrochen.", LogCategory::warning);
        answer(streamStatus::cancelled);
        publishCancelled(s_.broker, *running_, false);
        drain(conn_);
    }

    // The partial file cannot be taken: the log says why with figures, the
    // sender only which.
    void refuse(const ClaimRefusal& refusal) {
        bool inUse = refusal.kind == ClaimRefusal::Kind::inUse;
        s_.log.writeLog("Datei '" + name_ + "' von '" + offer_.DeviceName + "' kann nicht angenommen werden: " +
                            (inUse ? std::string("sie wird von diesem Absender bereits empfangen")
                                   : "nicht genug freier Speicherplatz (" + refusal.detail + ")"),
                        LogCategory::error);
        fail(inUse ? inUseReason : noSpaceReason);
    }

    void removePartial() {
        std::error_code ignored;
        fs::remove(partial_, ignored);
    }

    void answer(const char* status, std::optional<std::string> text = std::nullopt) {
        // A sender that has gone learns nothing more; the next read ends the transfer.
        (void)writePacket(conn_, streamPacket(offer_, status, wireName(s_.settings.read().PeerName), s_.deviceUUID,
                                              std::move(text)));
    }

    void fail(const std::string& reason) { answer(streamStatus::failed, encodeReason(reason)); }

    void publishDeclined() {
        JsonWriter w;
        w.beginObject().member("requestID", offer_.RequestID).endObject();
        publishEvent(s_, "file_declined", w.text());
    }

    PeerServices& s_;
    platform::TcpConnection& conn_;
    const NetworkPacket& offer_;
    std::string name_;  // the display name
    std::uint64_t size_ = 0;
    fs::path partial_;
    std::shared_ptr<RunningTransfer> running_;
    std::unique_ptr<PartialClaim> claim_;
    std::uint64_t offset_ = 0;  // what the partial file held when this connection began
    std::uint64_t got_ = 0;     // what it holds now
    std::optional<platform::Sha256> hash_;  // of what this connection wrote, when it wrote all
};

}  // namespace

NextStep handleStreamOffer(PeerServices& s, platform::TcpConnection& conn, ReceivedPacket& received) {
    const NetworkPacket& p = received.decoded.packet;
    if (p.Status != streamStatus::offer) return NextStep::readNext;  // a late answer to nothing
    return IncomingStream(s, conn, p).run();
}

}  // namespace quorva
