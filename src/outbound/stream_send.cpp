#include "outbound/stream_send.h"

#include <chrono>
#include <cstring>

#include "core/activity_log.h"
#include "core/config.h"
#include "core/text.h"
#include "outbound/packet_send.h"
#include "outbound/send_request.h"
#include "peer/file_stream.h"
#include "peer/framing.h"

namespace quorva {
namespace {

// One chunk per slot, as large as a receiver takes; a few slots let the
// upload run ahead of hashing and sending.
constexpr std::size_t chunkSize = maxChunkLength;
constexpr std::size_t ringSlots = 4;
// How long a cancel waits for the chunk being written: far longer than a
// chunk takes to a receiver that reads, short enough not to hold others.
constexpr auto chunkWriteWait = std::chrono::milliseconds(250);

SendResult refused(const std::string& reason) { return refusedBecause(reason); }

// The next packet of this stream; nullopt when the connection ended or its
// deadline passed (`timedOut`).
std::optional<NetworkPacket> nextAnswer(platform::TcpConnection& conn, const std::string& requestID,
                                        bool* timedOut = nullptr) {
    for (;;) {
        auto result = readPacket(conn);
        if (!result.ok()) {
            if (result.error().kind == FrameError::Kind::unreadable) continue;
            if (timedOut) *timedOut = result.error().timedOut();
            return std::nullopt;
        }
        auto& packet = result->decoded.packet;
        if (packet.Type == streamPacketType && equalFold(packet.RequestID, requestID)) return std::move(packet);
    }
}

}  // namespace

StreamSender::StreamSender(OutboundServices& services, std::string requestID)
    : services_(services), running_(std::make_shared<RunningTransfer>()) {
    running_->requestID = std::move(requestID);
    running_->direction = TransferDirection::out;
}

// A sender dropped before its end (the upload broke) ends the connection
// first, so the worker's write in progress fails at once.
StreamSender::~StreamSender() {
    if (ring_) {
        conn_->shutdown();
        ring_.reset();
    }
    services_.running.remove(running_);
}

std::optional<SendResult> StreamSender::open(const DialTarget& target, const std::string& fileName,
                                             std::uint64_t size) {
    const std::string& targetName = target.name;
    offer_.Type = streamPacketType;
    offer_.DeviceName = wireName(services_.settings.read().PeerName);
    offer_.TextContent = encodeOffer({fileName, size});
    offer_.FileExtension = fileExtensionOf(fileName);
    offer_.Status = streamStatus::offer;
    offer_.RequestID = running_->requestID;
    offer_.TargetDeviceName = targetName;
    offer_.SenderUUID = services_.deviceUUID;
    running_->fileName = fileName;
    running_->peer = targetName;
    running_->total = size;

    auto connected = dialReceiver(services_, target);
    if (!connected.ok()) return connected.error();
    conn_ = std::move(connected.value());
    // A cancel takes effect at once and waits briefly at most (it runs
    // under the registry's lock): while the receiver still decides it wakes
    // the wait; between two chunks, or after the chunk being written, it
    // tells the receiver, which then removes its partial file, when the
    // marker fits into the socket's buffer now; otherwise (the receiver
    // stopped reading) it ends the connection, which fails the write in
    // progress at once.
    services_.running.add(running_, [this] {
        if (waiting_) return conn_->shutdown();
        std::unique_lock lock(writeLock_, chunkWriteWait);
        if (lock.owns_lock() && !markerSent_) {
            conn_->setWriteDeadline(platform::Clock::now());
            if (!writeChunkLength(*conn_, cancelMarker)) {
                markerSent_ = true;
                return;
            }
        }
        conn_->shutdown();
        if (lock.owns_lock()) markerSent_ = true;
    });
    conn_->setWriteDeadline(platform::Clock::now() + services_.sendExchangeLimit);
    if (!writePacket(*conn_, offer_).ok()) return SendOutcome::noAnswer;
    if (auto failure = awaitAcknowledgement()) return failure;
    return awaitDecision();
}

std::optional<SendResult> StreamSender::awaitAcknowledgement() {
    conn_->setReadDeadline(platform::Clock::now() + offerAcknowledgeLimit);
    bool timedOut = false;
    auto ack = nextAnswer(*conn_, offer_.RequestID, &timedOut);
    if (ack && ack->Status == streamStatus::acknowledged) return std::nullopt;
    if (ack && ack->Status == streamStatus::failed) return refused(decodeReason(ack->TextContent.value_or("")));
    if (!timedOut) return SendOutcome::noAnswer;
    services_.log.writeLog("Empfänger '" + running_->peer + "' bestätigt das Datei-Angebot nicht (ältere Version?)",
                           LogCategory::error);
    return SendOutcome::onlyOnePacket;
}

std::optional<SendResult> StreamSender::awaitDecision() {
    services_.log.writeLog("Datei-Angebot für '" + running_->fileName + "' an '" + running_->peer +
                               "' gesendet. Warte auf Bestätigung...", LogCategory::system);
    conn_->setReadDeadline(platform::Clock::now() + services_.sendExchangeLimit + std::chrono::seconds(5));
    auto decision = nextAnswer(*conn_, offer_.RequestID);
    waiting_ = false;
    if (running_->cancelled) {
        publishCancelled(services_.broker, *running_, false);
        return SendOutcome::cancelledHere;
    }
    if (!decision) return SendOutcome::noAnswer;
    noteReceiverAnswered(services_, *conn_, *decision);
    services_.log.writeLog("Antwort erhalten: Status=" + decision->Status + " von " + decision->DeviceName, LogCategory::system);
    if (decision->Status == streamStatus::failed) return refused(decodeReason(decision->TextContent.value_or("")));
    if (decision->Status == streamStatus::cancelled) return SendOutcome::cancelledThere;
    // A refusal of the receiver's own (busy) names its reason; a decline
    // by its user names none.
    if (auto reason = decodeReason(decision->TextContent.value_or(""));
        decision->Status == streamStatus::rejected && !reason.empty())
        return refused(reason);
    if (decision->Status != streamStatus::accepted)
        return SendResult{SendOutcome::declined, {decision->DeviceName, decision->Status}};
    auto offset = decodeOffset(decision->TextContent.value_or(""));
    if (!offset || *offset > running_->total) return refused("ungültige Antwort");
    offset_ = *offset;
    if (offset_ > 0)
        services_.log.writeLog("Setze Übertragung von '" + running_->fileName + "' bei Byte " +
                                   std::to_string(offset_) + " fort.", LogCategory::system);
    progress_ = std::make_unique<ProgressReporter>(services_.broker, *running_);
    progress_->report(offset_);
    ring_ = std::make_unique<ChunkRing>(ringSlots, chunkSize, [this](RingSlot& slot) { return sendSlot(slot); });
    if (!ring_->ok()) {
        ring_.reset();
        sendCancelMarker();
        return refused("nicht genug Arbeitsspeicher");
    }
    return std::nullopt;
}

bool StreamSender::feed(const char* data, std::size_t size) {
    if (result_) return false;
    if (running_->cancelled) {
        endWorker();
        return stopCancelled();
    }
    if (fed_ + size > running_->total) {
        endWorker();
        return stop(SendOutcome::streamLargerThanAnnounced);
    }
    while (size > 0) {
        if (!slot_ && !(slot_ = nextSlot())) return workerEnded();
        std::size_t step = std::min(size, slot_->room());
        std::memcpy(slot_->end(), data, step);
        slot_->used += step;
        fed_ += step;
        data += step;
        size -= step;
        if (slot_->room() == 0) {
            ring_->submit(slot_);
            slot_ = nullptr;
        }
    }
    return true;
}

RingSlot* StreamSender::nextSlot() {
    RingSlot* slot = ring_->acquire();
    if (slot) slot->position = fed_;
    return slot;
}

void StreamSender::endWorker() {
    slot_ = nullptr;
    ring_.reset();
}

// The worker stopped: its reason becomes the transfer's.
bool StreamSender::workerEnded() {
    endWorker();
    if (running_->cancelled) return stopCancelled();
    return stop(workerEnd_.value_or(SendOutcome::brokeWhileStreaming));
}

bool StreamSender::workerStop(SendResult result) {
    workerEnd_ = std::move(result);
    return false;
}

// On the worker: all of the slot goes into the digest; what the receiver
// kept from an earlier attempt is only hashed.
bool StreamSender::sendSlot(RingSlot& slot) {
    hash_.update(slot.bytes.data(), slot.used);
    std::uint64_t end = slot.position + slot.used;
    if (end <= offset_) return true;
    std::size_t skip = slot.position < offset_ ? static_cast<std::size_t>(offset_ - slot.position) : 0;
    std::unique_lock lock(writeLock_);
    if (markerSent_) return workerStop(SendOutcome::cancelledHere);
    conn_->setWriteDeadline(platform::Clock::now() + services_.sendExchangeLimit);
    auto failed = writeChunk(*conn_, slot.bytes.chars() + skip, static_cast<std::uint32_t>(slot.used - skip));
    lock.unlock();
    if (failed) {
        if (auto stopped = receiverStopped()) return workerStop(*stopped);
        services_.log.writeLog("Verbindungsabbruch beim Senden von '" + running_->fileName + "'", LogCategory::error);
        return workerStop(SendOutcome::brokeWhileStreaming);
    }
    progress_->report(end);
    if (auto stopped = receiverStopped()) return workerStop(*stopped);
    return true;
}

bool StreamSender::stopCancelled() { return stop(cancelHere()); }

// Told once, whichever thread sees the cancel first.
SendResult StreamSender::cancelHere() {
    sendCancelMarker();
    std::lock_guard lock(writeLock_);
    if (!cancelReported_) {
        cancelReported_ = true;
        services_.log.writeLog("Übertragung von '" + running_->fileName + "' abgebrochen.", LogCategory::warning);
        publishCancelled(services_.broker, *running_, false);
    }
    return SendOutcome::cancelledHere;
}

void StreamSender::sendCancelMarker() {
    std::lock_guard lock(writeLock_);
    if (!markerSent_) writeChunkLength(*conn_, cancelMarker);
    markerSent_ = true;
}

// Something arrived while we send: the receiver cancelled or failed; or a
// cancel here ended the connection. Nullopt while nothing did.
std::optional<SendResult> StreamSender::receiverStopped() {
    if (!conn_->readable()) return std::nullopt;
    if (running_->cancelled) return cancelHere();
    conn_->setReadDeadline(platform::Clock::now() + std::chrono::seconds(2));
    auto packet = nextAnswer(*conn_, offer_.RequestID);
    if (packet && packet->Status == streamStatus::cancelled) {
        services_.log.writeLog("Übertragung von '" + running_->fileName + "' wurde von '" + running_->peer +
                                   "' abgebrochen.", LogCategory::warning);
        publishCancelled(services_.broker, *running_, true);
        return SendOutcome::cancelledThere;
    }
    if (packet && packet->Status == streamStatus::failed)
        return refused(decodeReason(packet->TextContent.value_or("")));
    return SendOutcome::noAnswer;
}

bool StreamSender::stop(SendResult result) {
    result_ = std::move(result);
    return false;
}

SendResult StreamSender::finish() {
    if (result_) return *result_;
    if (!ring_) return SendOutcome::noAnswer;
    if (slot_ && slot_->used > 0) ring_->submit(slot_);
    slot_ = nullptr;
    if (!ring_->drain()) {
        workerEnded();
        return *result_;
    }
    endWorker();  // the digest and the connection are this thread's again
    if (fed_ != running_->total) {
        sendCancelMarker();
        return SendOutcome::streamSmallerThanAnnounced;
    }
    NetworkPacket done = offer_;
    done.Status = streamStatus::complete;
    done.TextContent = hash_.finishHex();
    done.FileExtension.reset();
    std::unique_lock lock(writeLock_);
    // Every byte went out: from here on the transfer ends as it is, and a
    // cancel is refused; or the cancel came first.
    if (markerSent_ || !services_.running.finish(*running_)) {
        lock.unlock();
        stopCancelled();
        return *result_;
    }
    if (writeChunkLength(*conn_, 0) || !writePacket(*conn_, done).ok())
        return SendOutcome::brokeWhileStreaming;
    lock.unlock();
    conn_->setReadDeadline(platform::Clock::now() + services_.sendExchangeLimit);
    auto verdict = nextAnswer(*conn_, offer_.RequestID);
    if (!verdict) return SendOutcome::noAnswer;
    if (verdict->Status == streamStatus::cancelled) return SendOutcome::cancelledThere;
    if (verdict->Status != streamStatus::stored) return refused(decodeReason(verdict->TextContent.value_or("")));
    services_.log.writeLog("Datei '" + running_->fileName + "' an '" + running_->peer + "' übertragen.", LogCategory::success);
    return SendOutcome::delivered;
}

}  // namespace quorva
