// A streamed file: acknowledged at once, approved like every transfer, then
// written to a partial file as its chunks arrive and renamed to its final
// name only when size and SHA-256 agree. A partial file whose connection
// broke stays for a day, so the same file from the same sender continues
// where it stopped.
#include <fstream>
#include <vector>

#include "core/activity_log.h"
#include "core/config.h"
#include "core/json_writer.h"
#include "core/text.h"
#include "peer/approval_gate.h"
#include "peer/file_naming.h"
#include "peer/file_stream.h"
#include "peer/inbound.h"
#include "peer/pending_transfers.h"
#include "peer/received_payload.h"
#include "peer/request_view.h"
#include "peer/running_transfers.h"
#include "peer/stream_receive.h"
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

// One name per file and sender, so the same file sent again finds its part.
fs::path partialPathOf(const fs::path& dir, const NetworkPacket& p, const StreamOffer& offer) {
    std::string key = (p.SenderUUID && !p.SenderUUID->empty() ? *p.SenderUUID : p.DeviceName) + "\n" + offer.name +
                      "\n" + std::to_string(offer.size);
    platform::Sha256 hash;
    hash.update(key.data(), key.size());
    return dir / (std::string(partialFilePrefix) + hash.finishHex().substr(0, 32));
}

// What of the file is already here: a fresh partial file shorter than the
// whole. Anything else under that name is removed.
std::uint64_t resumableBytes(const fs::path& partial, std::uint64_t size) {
    std::error_code ec;
    auto have = fs::file_size(partial, ec);
    if (ec) return 0;
    auto age = fs::file_time_type::clock::now() - fs::last_write_time(partial, ec);
    if (!ec && have < size && age < partialFileLifetime) return have;
    fs::remove(partial, ec);
    return 0;
}

// Why the file cannot be stored here, if it cannot.
std::optional<std::string> spaceProblem(const fs::path& dir, std::uint64_t needed) {
    std::error_code ec;
    auto space = fs::space(dir, ec);
    if (ec || space.available >= needed) return std::nullopt;
    return "Nicht genug freier Speicherplatz beim Empfänger (benötigt " + sizeText(needed) + ", frei " +
           sizeText(space.available) + ")";
}

void publishRequest(PeerServices& s, const PendingTransfer& pending) {
    publishEvent(s, "file_request", requestView(pending, s.approvals.limits().previewBytes));
}

void publishDeclined(PeerServices& s, const NetworkPacket& offer) {
    JsonWriter w;
    w.beginObject().member("requestID", offer.RequestID).endObject();
    publishEvent(s, "file_declined", w.text());
}

// The user's decision, watching the connection meanwhile: a sender that
// cancels or goes away ends the wait at once.
std::string awaitDecision(PeerServices& s, platform::TcpConnection& conn, PendingTransfer& pending) {
    auto until = platform::Clock::now() + s.approvalTimeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - platform::Clock::now());
        if (left.count() <= 0) return "timeout";
        if (auto decision = pending.ResponseChan.waitFor(std::min(left, std::chrono::milliseconds(watchStep))))
            return *decision;
        if (conn.readable()) return "sender";
    }
}

enum class DataEnd { complete, cancelledHere, cancelledThere, cut, invalid, disk };

// Reads chunks into `out` until the sender ends them.
DataEnd receiveChunks(platform::TcpConnection& conn, std::ofstream& out, platform::Sha256& hash,
                      std::uint64_t& got, RunningTransfer& running, ProgressReporter& progress) {
    std::vector<char> buffer(maxChunkLength);
    for (;;) {
        // A sender may pause (its upload waits for the browser): a cancel
        // here still ends the wait at once.
        auto idleUntil = platform::Clock::now() + packetReadTimeout;
        while (!conn.readable(watchStep)) {
            if (running.cancelled) return DataEnd::cancelledHere;
            if (platform::Clock::now() > idleUntil) return DataEnd::cut;
        }
        if (running.cancelled) return DataEnd::cancelledHere;
        conn.setReadDeadline(platform::Clock::now() + packetReadTimeout);
        auto length = readChunkLength(conn);
        if (std::holds_alternative<platform::SocketError>(length)) return DataEnd::cut;
        auto n = std::get<std::uint32_t>(length);
        if (n == 0) return DataEnd::complete;
        if (n == cancelMarker) return DataEnd::cancelledThere;
        if (n > maxChunkLength || got + n > running.total) return DataEnd::invalid;
        if (conn.readExactly(buffer.data(), n)) return DataEnd::cut;
        if (!out.write(buffer.data(), n)) return DataEnd::disk;
        hash.update(buffer.data(), n);
        got += n;
        progress.report(got);
    }
}

// Hashes what an earlier attempt left, so the digest covers the whole file.
bool hashExisting(const fs::path& partial, std::uint64_t bytes, platform::Sha256& hash) {
    std::ifstream in(partial, std::ios::binary);
    std::vector<char> buffer(maxChunkLength);
    while (bytes > 0 && in) {
        auto step = static_cast<std::streamsize>(std::min<std::uint64_t>(bytes, buffer.size()));
        if (!in.read(buffer.data(), step)) return false;
        hash.update(buffer.data(), static_cast<std::size_t>(step));
        bytes -= static_cast<std::uint64_t>(step);
    }
    return bytes == 0;
}

// Lets a cancelling sender read our last packet before the connection closes.
void drain(platform::TcpConnection& conn) {
    conn.setReadDeadline(platform::Clock::now() + std::chrono::seconds(2));
    char sink[64 << 10];
    while (!conn.readExactly(sink, sizeof sink)) {
    }
}

// The partial file under its final, unused name.
Result<fs::path> moveToFinalName(const fs::path& dir, const Incoming& in) {
    auto claimed = storeNewFile(dir, in.name, nullptr, 0);
    if (!claimed.ok()) return Error{claimed.message()};
    auto path = claimed.value();
    std::error_code ec;
    fs::rename(in.partial, path, ec);
    if (!ec) return path;
    fs::remove(path, ec);
    return Error{"rename: " + ec.message()};
}

// The sender's closing packet: the digest of the whole file.
std::optional<std::string> readDigest(platform::TcpConnection& conn) {
    auto result = readPacket(conn);
    auto* received = std::get_if<ReceivedPacket>(&result);
    if (!received) return std::nullopt;
    const NetworkPacket& p = received->decoded.packet;
    if (p.Type != streamPacketType || p.Status != streamStatus::complete || !p.TextContent) return std::nullopt;
    return *p.TextContent;
}

// Checks size and digest, then renames and records the file.
void finishFile(PeerServices& s, platform::TcpConnection& conn, const Incoming& in, std::uint64_t got,
                platform::Sha256& hash) {
    auto digest = readDigest(conn);
    std::error_code ec;
    if (!digest || got != in.size || *digest != hash.finishHex()) {
        fs::remove(in.partial, ec);
        s.log.writeLog("Prüfsumme oder Größe von '" + in.name + "' stimmt nicht; die Datei wurde verworfen.", "Error");
        return fail(s, conn, in.offer, "Die empfangene Datei ist unvollständig oder beschädigt (Prüfsumme stimmt nicht)");
    }
    auto moved = moveToFinalName(s.downloadsDir, in);
    if (!moved.ok()) {
        fs::remove(in.partial, ec);
        s.log.writeLog("Fehler beim Speichern der Datei auf Disk: " + moved.message(), "Error");
        return fail(s, conn, in.offer, "Der Empfänger konnte die Datei nicht speichern");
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
}

// What follows the chunks: the file checked and stored, or the partial file
// kept for a resume (a cut) or removed; false when the connection must close.
bool settle(PeerServices& s, platform::TcpConnection& conn, const Incoming& in, DataEnd end, std::uint64_t got,
            platform::Sha256& hash, RunningTransfer& running) {
    std::error_code ec;
    switch (end) {
        case DataEnd::complete:
            finishFile(s, conn, in, got, hash);
            return true;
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
        case DataEnd::invalid:
        case DataEnd::disk:
            s.log.writeLog(end == DataEnd::disk ? "Fehler beim Speichern der Datei auf Disk: " + in.name
                                                : "Ungültige Daten bei der Übertragung von '" + in.name + "'",
                           "Error");
            fail(s, conn, in.offer,
                 end == DataEnd::disk ? "Der Empfänger konnte die Datei nicht speichern (Speicherplatz?)"
                                      : "Ungültige Daten während der Übertragung");
            break;
    }
    fs::remove(in.partial, ec);
    return false;
}

// Receives the accepted file from `offset` on; false when the connection
// must close.
bool receiveFile(PeerServices& s, platform::TcpConnection& conn, const Incoming& in, std::uint64_t offset,
                 RunningTransfer& running) {
    platform::Sha256 hash;
    std::error_code ec;
    if (offset > 0 && !hashExisting(in.partial, offset, hash)) {
        offset = 0;
        fs::remove(in.partial, ec);
    }
    std::ofstream out(in.partial, std::ios::binary | (offset > 0 ? std::ios::app : std::ios::trunc));
    if (!out) {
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
    DataEnd end = receiveChunks(conn, out, hash, got, running, progress);
    out.close();
    if (end == DataEnd::complete && out.fail()) end = DataEnd::disk;
    return settle(s, conn, in, end, got, hash, running);
}

// Waits for the user; true when the file was accepted.
bool approve(PeerServices& s, platform::TcpConnection& conn, const Incoming& in, RunningTransfer& running) {
    auto place = admitRequest(s, sourceAddressOf(conn.remoteAddress()), 0, in.offer.DeviceName);
    if (!place) {
        answer(s, conn, in.offer, streamStatus::rejected);
        return false;
    }
    auto pending = std::make_shared<PendingTransfer>();
    pending->RequestID = in.offer.RequestID;
    pending->DeviceName = in.offer.DeviceName;
    pending->FileName = in.name;
    pending->Type = "file";
    pending->Size = static_cast<std::int64_t>(in.size);
    s.pending.insert(pending);
    publishRequest(s, *pending);
    std::string decision = awaitDecision(s, conn, *pending);
    s.pending.remove(pending);
    if (decision == "accepted" && !running.cancelled) return true;
    if (decision == "sender") {
        s.log.writeLog("Übertragungsanfrage für '" + in.name + "' wurde von '" + in.offer.DeviceName +
                           "' zurückgezogen.", "Warning");
        publishCancelled(s.broker, running, true);
        publishDeclined(s, in.offer);  // closes the approval dialog
        return false;
    }
    if (decision == "timeout")
        s.log.writeLog("Übertragungsanfrage für '" + in.name + "' von '" + in.offer.DeviceName +
                           "' zeitlich abgelaufen.", "Warning");
    s.log.writeLog("Übertragung von '" + in.name + "' von '" + in.offer.DeviceName + "' abgelehnt.", "Warning");
    publishDeclined(s, in.offer);
    answer(s, conn, in.offer, streamStatus::rejected);
    return false;
}

std::string displayName(const NetworkPacket& p, const StreamOffer& offer) {
    if (!offer.name.empty()) return cleanFilename(offer.name);
    return cleanFilename("File_" + fileTimeStamp() + "." + extensionOr(p, "bin"));
}

}  // namespace

void removeStalePartialFiles(const fs::path& dir) {
    std::error_code ec;
    auto now = fs::file_time_type::clock::now();
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        if (name.rfind(partialFilePrefix, 0) != 0) continue;
        std::error_code timeError;
        auto written = fs::last_write_time(it->path(), timeError);
        if (!timeError && now - written > partialFileLifetime) fs::remove(it->path(), timeError);
    }
}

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
    removeStalePartialFiles(s.downloadsDir);
    Incoming in{p, displayName(p, *offer), offer->size, partialPathOf(s.downloadsDir, p, *offer)};
    std::uint64_t offset = resumableBytes(in.partial, in.size);
    if (auto problem = spaceProblem(s.downloadsDir, in.size - offset)) {
        s.log.writeLog("Datei '" + in.name + "' von '" + p.DeviceName + "' kann nicht gespeichert werden: " + *problem,
                       "Error");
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
    s.running.add(running, [&s, id = p.RequestID] { s.pending.offerDecision(id, "declined"); });
    bool keepOpen = approve(s, conn, in, *running) && receiveFile(s, conn, in, resumableBytes(in.partial, in.size),
                                                                  *running);
    s.running.remove(running);
    return keepOpen ? NextStep::readNext : NextStep::close;
}

}  // namespace quorva
