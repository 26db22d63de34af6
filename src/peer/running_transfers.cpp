/*
 * Keeps the running transfers by request id under one lock and turns their progress and ends into
 * broadcast JSON events. A transfer is added, moves its bytes, claims its end with finish() and is
 * removed; cancel() may come from another thread meanwhile. The flags cancelled and finishing are
 * both decided under the lock, so whichever is set first shuts out the other.
 */
#include "peer/running_transfers.h"

#include "core/broker.h"
#include "core/json_writer.h"

namespace quorva {
namespace {

const char* directionName(TransferDirection d) { return d == TransferDirection::in ? "in" : "out"; }

}  // namespace

void RunningTransfers::add(const std::shared_ptr<RunningTransfer>& transfer, std::function<void()> onCancel) {
    std::lock_guard guard(lock_);
    // An entry with the same id is replaced: cancel() then reaches only the newer transfer.
    running_[transfer->requestID] = Entry{transfer, std::move(onCancel)};
}

void RunningTransfers::remove(const std::shared_ptr<RunningTransfer>& transfer) {
    std::lock_guard guard(lock_);
    auto it = running_.find(transfer->requestID);
    // Compares the pointer, not just the id, so a replaced transfer that ends late leaves its
    // successor registered.
    if (it != running_.end() && it->second.transfer == transfer) running_.erase(it);
}

RunningTransfers::CancelResult RunningTransfers::cancel(const std::string& requestID) {
    // Under the lock: once remove() returned, nothing the callback uses is
    // touched any more.
    std::lock_guard guard(lock_);
    auto it = running_.find(requestID);
    if (it == running_.end()) return CancelResult::notFound;
    auto& transfer = *it->second.transfer;
    if (transfer.finishing) return CancelResult::finishing;
    transfer.cancelled = true;
    // A repeated cancel before remove() gets here again, so the callback must bear running more
    // than once.
    if (it->second.onCancel) it->second.onCancel();
    return CancelResult::cancelled;
}

bool RunningTransfers::finish(RunningTransfer& transfer) {
    std::lock_guard guard(lock_);
    // Leaves finishing unset, so the caller must take the cancel path.
    if (transfer.cancelled) return false;
    transfer.finishing = true;
    return true;
}

std::size_t RunningTransfers::size() const {
    std::lock_guard guard(lock_);
    return running_.size();
}

void ProgressReporter::report(std::uint64_t bytes) {
    auto now = std::chrono::steady_clock::now();
    // With a total of 0 each report counts as final and skips the throttle.
    bool final = bytes >= transfer_.total;
    if (!final && now - last_ < std::chrono::milliseconds(100)) return;
    // Moves only when an event goes out: after one at 0 ms, a report at 60 ms is dropped and one
    // at 120 ms is sent.
    last_ = now;
    JsonWriter w;
    w.beginObject()
        .member("requestID", transfer_.requestID)
        .member("direction", directionName(transfer_.direction))
        .member("fileName", transfer_.fileName)
        .member("bytes", static_cast<std::int64_t>(bytes))
        .member("total", static_cast<std::int64_t>(transfer_.total))
        .member("peer", transfer_.peer)
        .endObject();
    broker_.Broadcast("transfer_progress", w.text());
}

void publishCancelled(Broker& broker, const RunningTransfer& transfer, bool byRemote) {
    JsonWriter w;
    w.beginObject()
        .member("requestID", transfer.requestID)
        .member("direction", directionName(transfer.direction))
        .member("fileName", transfer.fileName)
        .member("by", byRemote ? "remote" : "local")
        .endObject();
    broker.Broadcast("transfer_cancelled", w.text());
}

void publishFailed(Broker& broker, const RunningTransfer& transfer, const std::string& reason, bool partialKept) {
    JsonWriter w;
    w.beginObject()
        .member("requestID", transfer.requestID)
        .member("direction", directionName(transfer.direction))
        .member("fileName", transfer.fileName)
        .member("reason", reason)
        .member("partialKept", partialKept)
        .endObject();
    broker.Broadcast("transfer_failed", w.text());
}

}  // namespace quorva
