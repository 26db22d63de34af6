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
#include "peer/chunk_ring.h"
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

struct Incoming {
    const NetworkPacket& offer;
    std::string name;  // the display name
    std::uint64_t size;
    fs::path partial;
};

void answer(PeerServices& s, platform::TcpConnection& conn, const NetworkPacket& offer, const char* status,
            std::optional<std::string> text = std::nullopt) {
    // A sender that has gone learns nothing more; the next read ends the transfer.
    (void)writePacket(conn,
                      streamPacket(offer, status, wireName(s.settings.read().PeerName), s.deviceUUID, std::move(text)));
}

void fail(PeerServices& s, platform::TcpConnection& conn, const NetworkPacket& offer, const std::string& reason) {
    answer(s, conn, offer, streamStatus::failed, encodeReason(reason));
}

std::string sizeText(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

// What the sender learns when the space is missing: only that it is; the
// figures go to this machine's log.
constexpr const char* noSpaceReason = "Nicht genug freier Speicherplatz beim Empfänger";
constexpr const char* inUseReason = "Diese Datei wird von diesem Absender bereits empfangen";

void publishDeclined(PeerServices& s, const NetworkPacket& offer) {
    JsonWriter w;
    w.beginObject().member("requestID", offer.RequestID).endObject();
    publishEvent(s, "file_declined", w.text());
}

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

enum class DataEnd { complete, cancelledHere, cancelledThere, cut, invalid, disk, tooSlow };

// The progress an accepted transfer owes: at least rule.minBytes in every
// window of rule.window, so a trickle cannot hold its slot and its partial
// file without limit.
class ProgressWatch {
public:
    ProgressWatch(const StreamProgressRule& rule, std::uint64_t bytes)
        : rule_(rule), since_(platform::Clock::now()), at_(bytes) {}
    // False once a whole window passed with too few bytes.
    bool keepsUp(std::uint64_t bytes) {
        auto now = platform::Clock::now();
        if (now - since_ < rule_.window) return true;
        if (bytes - at_ < rule_.minBytes) return false;
        since_ = now;
        at_ = bytes;
        return true;
    }

private:
    const StreamProgressRule& rule_;
    platform::Clock::time_point since_;
    std::uint64_t at_;
};

// What reading one piece of the stream ended with.
enum class ReadEnd { done, cancelledHere, cut, tooSlow };

// Fills `out` with `n` bytes as they arrive; in between, a cancel here, the
// progress owed (`got` bytes of the file so far) and the idle limit end the
// wait. A sender may pause (its upload waits for the browser) up to that
// limit, as long as it keeps up with the progress rule.
ReadEnd readWatched(platform::TcpConnection& conn, char* out, std::size_t n, std::uint64_t got,
                    RunningTransfer& running, ProgressWatch& watch, bool countsAsProgress) {
    std::size_t have = 0;
    auto idleUntil = platform::Clock::now() + packetReadTimeout;
    while (have < n) {
        if (running.cancelled) return ReadEnd::cancelledHere;
        if (!watch.keepsUp(got + (countsAsProgress ? have : 0))) return ReadEnd::tooSlow;
        if (platform::Clock::now() > idleUntil) return ReadEnd::cut;
        conn.setReadDeadline(platform::Clock::now() + watchStep);
        auto moved = conn.readSome(out + have, n - have);
        if (!moved.ok()) {
            if (moved.error().kind == platform::SocketError::Kind::timeout) continue;
            return ReadEnd::cut;
        }
        auto count = moved.value();
        if (count == 0) return ReadEnd::cut;
        have += count;
        idleUntil = platform::Clock::now() + packetReadTimeout;
    }
    return ReadEnd::done;
}

DataEnd dataEndOf(ReadEnd end) {
    switch (end) {
        case ReadEnd::cancelledHere: return DataEnd::cancelledHere;
        case ReadEnd::tooSlow: return DataEnd::tooSlow;
        default: return DataEnd::cut;
    }
}

// Where the received bytes go: the claimed partial file, and the digest of
// what was written on this connection (nullptr when an earlier connection
// wrote the start, so the file on disk is hashed at the end instead).
struct ChunkSink {
    platform::FileWriter& out;
    platform::Sha256* hash;
    PartialClaim& claim;
};

// The socket is read on the connection's thread into a few large slots; a
// worker hashes and writes each, so hashing and the disk overlap the
// network. A slot gathers chunks while one more fits and more are waiting.
constexpr std::size_t ringSlots = 4;
constexpr std::size_t slotSize = 4 * static_cast<std::size_t>(maxChunkLength);

// On the worker: one slot into the file and the digest; false when the
// disk refused it.
bool storeSlot(ChunkSink& sink, RingSlot& slot, std::uint64_t& written, ProgressReporter& progress) {
    if (!sink.out.write(slot.bytes.data(), slot.used).ok()) return false;
    if (sink.hash) sink.hash->update(slot.bytes.data(), slot.used);
    written = slot.position + slot.used;
    sink.claim.written(written);
    progress.report(written);
    return true;
}

// Reads chunks into the ring until the sender ends them; `got` counts
// what arrived.
DataEnd readChunks(PeerServices& s, platform::TcpConnection& conn, ChunkRing& ring, std::uint64_t& got,
                   RunningTransfer& running) {
    ProgressWatch watch(s.streamProgress, got);
    RingSlot* slot = nullptr;
    auto handOver = [&] {
        if (slot && slot->used > 0) ring.submit(slot);
        slot = nullptr;
    };
    for (;;) {
        char prefix[4];
        if (auto end = readWatched(conn, prefix, 4, got, running, watch, false); end != ReadEnd::done) {
            handOver();
            return dataEndOf(end);
        }
        auto n = static_cast<std::uint32_t>(static_cast<std::uint8_t>(prefix[0])) << 24 |
                 static_cast<std::uint32_t>(static_cast<std::uint8_t>(prefix[1])) << 16 |
                 static_cast<std::uint32_t>(static_cast<std::uint8_t>(prefix[2])) << 8 |
                 static_cast<std::uint8_t>(prefix[3]);
        if (n == 0 || n == cancelMarker || n > maxChunkLength || got + n > running.total) handOver();
        if (n == 0) return DataEnd::complete;
        if (n == cancelMarker) return DataEnd::cancelledThere;
        if (n > maxChunkLength || got + n > running.total) return DataEnd::invalid;
        if (slot && slot->room() < n) handOver();
        if (!slot && !(slot = ring.acquire())) return DataEnd::disk;
        if (slot->used == 0) slot->position = got;
        auto end = readWatched(conn, slot->end(), n, got, running, watch, true);
        if (end != ReadEnd::done) {
            // A cut chunk is not kept: a resume starts after the last whole one.
            handOver();
            return dataEndOf(end);
        }
        slot->used += n;
        got += n;
        // A sender that pauses finds what it sent on disk.
        if (slot->room() < maxChunkLength || !conn.readable()) handOver();
    }
}

// Reads chunks until the sender ends them and waits until every byte that
// arrived is in the file; `got` is then what the file holds.
DataEnd receiveChunks(PeerServices& s, platform::TcpConnection& conn, ChunkSink& sink, std::uint64_t& got,
                      RunningTransfer& running, ProgressReporter& progress) {
    std::uint64_t written = got;
    ChunkRing ring(ringSlots, slotSize,
                   [&](RingSlot& slot) { return storeSlot(sink, slot, written, progress); });
    if (!ring.ok()) return DataEnd::disk;
    std::uint64_t arrived = got;
    DataEnd end = readChunks(s, conn, ring, arrived, running);
    bool stored = ring.drain();
    got = written;
    return stored ? end : DataEnd::disk;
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

// The digest of what the partial file holds: what this connection hashed
// while writing when it wrote the whole file, else the file on disk; either
// way the file must have exactly the announced size.
std::optional<std::string> storedDigest(const Incoming& in, std::uint64_t got, platform::Sha256* hash) {
    std::error_code ec;
    if (got != in.size || fs::file_size(in.partial, ec) != in.size || ec) return std::nullopt;
    if (hash) return hash->finishHex();
    return digestOnDisk(in.partial, in.size);
}

// Checks size and digest, then renames and records the file; false when a
// cancel came before the rename.
bool finishFile(PeerServices& s, platform::TcpConnection& conn, const Incoming& in, std::uint64_t got,
                platform::Sha256* hash, RunningTransfer& running) {
    auto digest = readDigest(conn);
    auto stored = storedDigest(in, got, hash);
    std::error_code ec;
    if (!digest || !stored || *digest != *stored) {
        fs::remove(in.partial, ec);
        s.log.writeLog("Prüfsumme oder Größe von '" + in.name + "' stimmt nicht; die Datei wurde verworfen.", "Error");
        fail(s, conn, in.offer, "Die empfangene Datei ist unvollständig oder beschädigt (Prüfsumme stimmt nicht)");
        return true;
    }
    if (!s.running.finish(running)) return false;
    auto moved = moveToFinalName(s.downloadsDir, in.partial, in.name, *stored, in.size);
    if (!moved.ok()) {
        fs::remove(in.partial, ec);
        s.log.writeLog("Fehler beim Speichern der Datei auf Disk: " + moved.message(), "Error");
        fail(s, conn, in.offer, "Der Empfänger konnte die Datei nicht speichern");
        return true;
    }
    std::string storedName = moved->filename().string();
    s.log.writeLog("Datei '" + in.name + "' erfolgreich heruntergeladen und als '" + storedName + "' gespeichert!",
                   "Success");
    s.history.appendToHistory(
        receivedHistoryItem(in.offer, "file", "", storedName, static_cast<std::int64_t>(in.size)));
    JsonWriter w;
    w.beginObject().member("filename", storedName).endObject();
    publishEvent(s, "file_received", w.text());
    answer(s, conn, in.offer, streamStatus::stored);
    return true;
}

// The log line and the sender's reason for an end that removes the file.
struct FailedEnd {
    std::string logLine;
    const char* reason;
};

FailedEnd failedEnd(const PeerServices& s, const Incoming& in, DataEnd end) {
    switch (end) {
        case DataEnd::disk:
            return {"Fehler beim Speichern der Datei auf Disk: " + in.name,
                    "Der Empfänger konnte die Datei nicht speichern (Speicherplatz?)"};
        case DataEnd::tooSlow:
            return {"Übertragung von '" + in.name + "' von '" + in.offer.DeviceName +
                        "' beendet: weniger als " + std::to_string(s.streamProgress.minBytes) + " Bytes in " +
                        std::to_string(s.streamProgress.window.count()) + " ms.",
                    "Die Übertragung kam nicht voran und wurde beendet"};
        default:
            return {"Ungültige Daten bei der Übertragung von '" + in.name + "'",
                    "Ungültige Daten während der Übertragung"};
    }
}

// What follows the chunks: the file checked and stored, or the partial file
// kept for a resume (a cut) or removed; false when the connection must close.
bool settle(PeerServices& s, platform::TcpConnection& conn, const Incoming& in, DataEnd end, std::uint64_t got,
            platform::Sha256* hash, RunningTransfer& running) {
    std::error_code ec;
    switch (end) {
        case DataEnd::complete:
            if (finishFile(s, conn, in, got, hash, running)) return true;
            return settle(s, conn, in, DataEnd::cancelledHere, got, hash, running);
        case DataEnd::cut:
            s.log.writeLog("Verbindung während der Übertragung von '" + in.name + "' abgebrochen (" +
                               std::to_string(got) + " von " + std::to_string(in.size) +
                               " Bytes); die Teildatei bleibt für eine Fortsetzung erhalten.", "Warning");
            publishCancelled(s.broker, running, true);
            return false;
        case DataEnd::cancelledThere:
            s.log.writeLog("Übertragung von '" + in.name + "' wurde von '" + in.offer.DeviceName + "' abgebrochen.",
                           "Warning");
            publishCancelled(s.broker, running, true);
            break;
        case DataEnd::cancelledHere:
            s.log.writeLog("Übertragung von '" + in.name + "' abgebrochen.", "Warning");
            answer(s, conn, in.offer, streamStatus::cancelled);
            publishCancelled(s.broker, running, false);
            drain(conn);
            break;
        case DataEnd::disk:
            // Space is the only problem: what arrived stays, and the send
            // after space was freed goes on from there.
            s.log.writeLog("Fehler beim Speichern der Datei auf Disk: " + in.name + " (" + std::to_string(got) +
                               " von " + std::to_string(in.size) +
                               " Bytes); die Teildatei bleibt für eine Fortsetzung erhalten.", "Error");
            fail(s, conn, in.offer, failedEnd(s, in, end).reason);
            publishFailed(s.broker, running, "Die Datei konnte nicht gespeichert werden (Speicherplatz?)", true);
            return false;
        case DataEnd::invalid:
        case DataEnd::tooSlow: {
            auto failed = failedEnd(s, in, end);
            s.log.writeLog(failed.logLine, "Error");
            fail(s, conn, in.offer, failed.reason);
            if (end == DataEnd::tooSlow) publishCancelled(s.broker, running, true);
            else publishFailed(s.broker, running, "Ungültige Daten während der Übertragung", false);
            break;
        }
    }
    fs::remove(in.partial, ec);
    return false;
}

// Receives the accepted file into its claimed partial file from `offset`
// on; false when the connection must close.
bool receiveFile(PeerServices& s, platform::TcpConnection& conn, const Incoming& in, PartialClaim& claim,
                 std::uint64_t offset, RunningTransfer& running) {
    platform::FileWriter out;
    if (!out.open(in.partial, offset > 0).ok()) {
        s.log.writeLog("Fehler beim Speichern der Datei auf Disk: " + in.partial.string(), "Error");
        fail(s, conn, in.offer, "Der Empfänger konnte die Datei nicht anlegen");
        return false;
    }
    if (offset > 0)
        s.log.writeLog("Setze Übertragung von '" + in.name + "' bei Byte " + std::to_string(offset) + " fort.",
                       "Incoming");
    answer(s, conn, in.offer, streamStatus::accepted, encodeOffset(offset));
    ProgressReporter progress(s.broker, running);
    std::uint64_t got = offset;
    progress.report(got);
    // Bytes an earlier connection wrote are hashed from the disk at the end.
    std::optional<platform::Sha256> hash;
    if (offset == 0) hash.emplace();
    ChunkSink sink{out, hash ? &*hash : nullptr, claim};
    DataEnd end = receiveChunks(s, conn, sink, got, running, progress);
    // A whole file is on the disk before it gets its name and the sender its
    // answer; the windows went to the disk as they arrived, so this waits
    // for the last one only.
    if (end == DataEnd::complete && !out.sync().ok()) end = DataEnd::disk;
    if (!out.close().ok() && end == DataEnd::complete) end = DataEnd::disk;
    return settle(s, conn, in, end, got, sink.hash, running);
}

// Waits for the user; true when the file was accepted.
bool approve(PeerServices& s, platform::TcpConnection& conn, const Incoming& in, RunningTransfer& running) {
    auto place = admitRequest(s, hostOfEndpoint(conn.remoteAddress()), 0, in.offer.DeviceName);
    if (!place) {
        answer(s, conn, in.offer, streamStatus::rejected, encodeReason(busyReason));
        return false;
    }
    auto pending = std::make_shared<PendingTransfer>();
    pending->RequestID = in.offer.RequestID;
    pending->DeviceName = in.offer.DeviceName;
    pending->FileName = in.name;
    pending->Type = "file";
    pending->Size = static_cast<std::int64_t>(in.size);
    announceRequest(s, conn, pending, in.offer.SenderUUID);
    WaitEnd decision = awaitDecision(s, conn, *pending);
    s.pending.remove(pending);
    if (decision == WaitEnd::accepted && !running.cancelled) return true;
    if (decision == WaitEnd::senderLeft) {
        s.log.writeLog("Übertragungsanfrage für '" + in.name + "' wurde von '" + in.offer.DeviceName +
                           "' zurückgezogen.", "Warning");
        publishCancelled(s.broker, running, true);
        publishDeclined(s, in.offer);  // closes the approval dialog
        return false;
    }
    if (decision == WaitEnd::timedOut)
        s.log.writeLog("Übertragungsanfrage für '" + in.name + "' von '" + in.offer.DeviceName +
                           "' zeitlich abgelaufen.", "Warning");
    s.log.writeLog("Übertragung von '" + in.name + "' von '" + in.offer.DeviceName + "' abgelehnt.", "Warning");
    publishDeclined(s, in.offer);
    answer(s, conn, in.offer, streamStatus::rejected);
    return false;
}

// Whose partial files these are: the sender's id, else its name.
std::string senderKey(const NetworkPacket& p) {
    return p.SenderUUID && !p.SenderUUID->empty() ? *p.SenderUUID : p.DeviceName;
}

std::string displayName(const NetworkPacket& p, const StreamOffer& offer) {
    if (!offer.name.empty()) return cleanFilename(offer.name);
    return cleanFilename("File_" + fileTimeStamp() + "." + extensionOr(p, "bin"));
}

// Takes the partial file for this transfer, with the bytes it still needs
// reserved; nullptr (and the sender told why) when another transfer holds
// it or the space is missing.
std::unique_ptr<PartialClaim> claimPartial(PeerServices& s, platform::TcpConnection& conn, const Incoming& in,
                                           std::uint64_t& offset) {
    offset = resumableBytes(s.partials, in.partial, in.size);
    auto claimed = s.partials.claim(in.partial, in.size, offset);
    if (claimed.ok()) return std::move(claimed.value());
    const auto& refusal = claimed.error();
    bool inUse = refusal.kind == ClaimRefusal::Kind::inUse;
    s.log.writeLog("Datei '" + in.name + "' von '" + in.offer.DeviceName + "' kann nicht angenommen werden: " +
                       (inUse ? std::string("sie wird von diesem Absender bereits empfangen")
                              : "nicht genug freier Speicherplatz (" + refusal.detail + ")"),
                   "Error");
    fail(s, conn, in.offer, inUse ? inUseReason : noSpaceReason);
    return nullptr;
}

// Why the offer is refused before the user is asked, if it is: its partial
// file belongs to a running transfer, or the space is missing.
std::optional<const char*> offerProblem(PeerServices& s, const Incoming& in) {
    if (s.partials.inUse(in.partial)) {
        s.log.writeLog("Datei '" + in.name + "' von '" + in.offer.DeviceName +
                           "' wird bereits empfangen; das zweite Angebot wurde abgelehnt.", "Error");
        return inUseReason;
    }
    std::uint64_t needed = in.size - resumableBytes(s.partials, in.partial, in.size);
    auto free = s.partials.lacksSpaceFor(needed);
    if (!free) return std::nullopt;
    s.log.writeLog("Datei '" + in.name + "' von '" + in.offer.DeviceName +
                       "' kann nicht gespeichert werden: Nicht genug freier Speicherplatz (benötigt " +
                       sizeText(needed) + ", frei " + sizeText(*free) + ")",
                   "Error");
    return noSpaceReason;
}

}  // namespace

NextStep handleStreamOffer(PeerServices& s, platform::TcpConnection& conn, ReceivedPacket& received) {
    const NetworkPacket& p = received.decoded.packet;
    if (p.Status != streamStatus::offer) return NextStep::readNext;  // a late answer to nothing
    answer(s, conn, p, streamStatus::acknowledged);
    auto offer = p.TextContent ? decodeOffer(*p.TextContent) : std::nullopt;
    if (!offer) {
        s.log.writeLog("Ungültiges Datei-Angebot von '" + p.DeviceName + "'", "Error");
        fail(s, conn, p, "Ungültiges Datei-Angebot");
        return NextStep::close;
    }
    s.partials.sweepIfDue();
    Incoming in{p, displayName(p, *offer), offer->size, partialPathOf(s.downloadsDir, senderKey(p), offer->name, offer->size)};
    if (auto problem = offerProblem(s, in)) {
        fail(s, conn, p, *problem);
        return NextStep::close;
    }
    s.log.writeLog("Empfange Datei '" + in.name + "' (" + sizeText(in.size) + ") von Client '" + p.DeviceName +
                       "' (P2P)... Warte auf Bestätigung durch User...", "Incoming");
    auto running = std::make_shared<RunningTransfer>();
    running->requestID = p.RequestID;
    running->direction = TransferDirection::in;
    running->fileName = in.name;
    running->peer = p.DeviceName;
    running->total = in.size;
    // A cancel while the user still decides ends the wait like a decline.
    s.running.add(running, [&s, id = p.RequestID] { s.pending.offerDecision(id, Decision::declined); });
    bool keepOpen = false;
    if (approve(s, conn, in, *running)) {
        std::uint64_t offset = 0;
        // The claim lasts until the file is stored or given up.
        if (auto claim = claimPartial(s, conn, in, offset)) keepOpen = receiveFile(s, conn, in, *claim, offset, *running);
    }
    s.running.remove(running);
    return keepOpen ? NextStep::readNext : NextStep::close;
}

}  // namespace quorva
