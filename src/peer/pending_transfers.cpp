/*
 * Connects a request waiting for a decision with whoever makes it. PendingTransfers finds the
 * transfer by request id, and the transfer's DecisionMailbox carries the decision to the thread
 * blocked in waitFor. The map lock is released before a mailbox is touched, so the two locks are
 * not nested here.
 */
#include "peer/pending_transfers.h"

#include <algorithm>

namespace quorva {

void DecisionMailbox::offer(Decision decision) {
    {
        std::lock_guard lock(mutex_);
        if (decision_) return;
        decision_ = decision;
    }
    ready_.notify_all();
}

std::optional<Decision> DecisionMailbox::waitFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wake-ups and a decision offered before the wait began. The
    // decision is not taken out, so a later call returns it again.
    ready_.wait_for(lock, limit, [&] { return decision_.has_value(); });
    return decision_;
}

void PendingTransfers::insert(const std::shared_ptr<PendingTransfer>& transfer) {
    std::lock_guard lock(pendingLock_);
    transfer->Sequence = ++arrivals_;
    // A replaced transfer lives on with its other owners, but offerDecision no longer reaches it.
    pendingTransfers_[transfer->RequestID] = transfer;
}

void PendingTransfers::remove(const std::shared_ptr<PendingTransfer>& transfer) {
    std::lock_guard lock(pendingLock_);
    auto it = pendingTransfers_.find(transfer->RequestID);
    if (it != pendingTransfers_.end() && it->second == transfer) pendingTransfers_.erase(it);
}

PendingTransfers::OfferResult PendingTransfers::offerDecision(const std::string& requestID,
                                                              Decision decision) {
    std::shared_ptr<PendingTransfer> transfer;
    {
        std::lock_guard lock(pendingLock_);
        auto it = pendingTransfers_.find(requestID);
        if (it == pendingTransfers_.end()) return OfferResult::notFound;
        // The copied pointer keeps the transfer alive if remove runs before the offer below.
        transfer = it->second;
    }
    transfer->ResponseChan.offer(decision);
    // Reports that the request was found; an earlier decision in the mailbox still stands.
    return OfferResult::offered;
}

std::vector<std::shared_ptr<PendingTransfer>> PendingTransfers::waiting() const {
    std::vector<std::shared_ptr<PendingTransfer>> all;
    {
        std::lock_guard lock(pendingLock_);
        for (const auto& [id, transfer] : pendingTransfers_) all.push_back(transfer);
    }
    // The map is ordered by request id, so the order of arrival has to be restored.
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a->Sequence < b->Sequence; });
    return all;
}

std::shared_ptr<PendingTransfer> PendingTransfers::find(const std::string& requestID) const {
    std::lock_guard lock(pendingLock_);
    auto it = pendingTransfers_.find(requestID);
    return it == pendingTransfers_.end() ? nullptr : it->second;
}

void PendingTransfers::declineAll() {
    std::map<std::string, std::shared_ptr<PendingTransfer>> all;
    {
        std::lock_guard lock(pendingLock_);
        // Works on a copy and leaves the entries in the map; taking them out is up to remove.
        all = pendingTransfers_;
    }
    for (auto& [id, transfer] : all) transfer->ResponseChan.offer(Decision::declined);
}

std::size_t PendingTransfers::size() const {
    std::lock_guard lock(pendingLock_);
    return pendingTransfers_.size();
}

}  // namespace quorva
