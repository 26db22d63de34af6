// The sending end of a streamed file (see peer/file_stream.h): offer,
// acknowledgement, decision, then the bytes as the caller hands them over.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "discovery/endpoint.h"
#include "outbound/outbound_services.h"
#include "outbound/send_outcome.h"
#include "peer/chunk_ring.h"
#include "peer/network_packet.h"
#include "peer/running_transfers.h"
#include "platform/hash.h"
#include "platform/socket.h"

namespace quorva {

// How long an offer waits for the receiver's acknowledgement; a client
// that only knows single packets never sends one.
inline constexpr std::chrono::seconds offerAcknowledgeLimit{5};

class StreamSender {
public:
    StreamSender(OutboundServices& services, std::string requestID);
    ~StreamSender();
    StreamSender(const StreamSender&) = delete;
    StreamSender& operator=(const StreamSender&) = delete;

    // Dials, offers and waits for the decision. Nullopt when the receiver
    // wants the bytes, else how the send ended.
    std::optional<SendResult> open(const DialTarget& target, const std::string& fileName, std::uint64_t size);
    // The next bytes of the file, in order from its start; false when the
    // transfer ended (see result()).
    bool feed(const char* data, std::size_t size);
    // After the last byte: the digest, then the receiver's verdict.
    SendResult finish();
    // Why feed() stopped.
    SendResult result() const { return *result_; }
    // Bytes the receiver already had from an earlier attempt.
    std::uint64_t resumedFrom() const { return offset_; }

private:
    std::optional<SendResult> awaitAcknowledgement();
    std::optional<SendResult> awaitDecision();
    // The upload thread fills slots of the ring; its worker hashes each and
    // sends what the receiver lacks (sendSlot), so hashing overlaps the
    // upload. The worker's end is read only once it stopped.
    RingSlot* nextSlot();
    bool workerEnded();
    void endWorker();
    bool sendSlot(RingSlot& slot);
    bool workerStop(SendResult result);
    bool stop(SendResult result);
    // Ends the transfer as cancelled here: marker, log line, event.
    bool stopCancelled();
    SendResult cancelHere();
    void sendCancelMarker();
    std::optional<SendResult> receiverStopped();

    OutboundServices& services_;
    NetworkPacket offer_;
    std::shared_ptr<RunningTransfer> running_;
    std::unique_ptr<platform::TcpConnection> conn_;
    std::optional<SendResult> result_;
    platform::Sha256 hash_;  // the worker's while the ring runs
    RingSlot* slot_ = nullptr;  // the slot being filled
    std::optional<SendResult> workerEnd_;
    bool cancelReported_ = false;
    std::uint64_t fed_ = 0, offset_ = 0;
    std::unique_ptr<ProgressReporter> progress_;
    std::atomic<bool> waiting_{true};
    // Chunks and the cancel marker go out whole, one at a time: a cancel
    // from the page may write the marker while the upload stalls.
    std::timed_mutex writeLock_;
    // No byte more goes out: the marker was sent, or the cancel ended the
    // connection.
    bool markerSent_ = false;
    // Last: its worker uses everything above and stops first.
    std::unique_ptr<ChunkRing> ring_;
};

}  // namespace quorva
