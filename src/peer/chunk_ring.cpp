/*
 * Passes a fixed set of buffers between a filling thread and one worker. A slot goes from free_
 * through acquire to the caller, through submit to filled_, and after consume_ back to free_. One
 * mutex guards the queues and flags, and one condition variable wakes both sides. Once closing_ or
 * stopped_ is set, acquire gives nullptr and drain reports failure.
 */
#include "peer/chunk_ring.h"

namespace quorva {

ChunkRing::ChunkRing(std::size_t slots, std::size_t slotSize, Consume consume) : consume_(std::move(consume)) {
    slots_.resize(slots);
    for (auto& slot : slots_) {
        if (!slot.bytes.resize(slotSize)) {
            slots_.clear();
            free_.clear();
            return;
        }
        // The queues hold pointers into slots_, so slots_ must not grow after this.
        free_.push_back(&slot);
    }
    worker_ = std::thread([this] { work(); });
}

ChunkRing::~ChunkRing() {
    close();
    if (worker_.joinable()) worker_.join();
}

void ChunkRing::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return closing_ || !filled_.empty(); });
        if (closing_ || stopped_) return;
        RingSlot* slot = filled_.front();
        filled_.pop_front();
        // Set before unlocking: filled_ may already be empty while consume_ still runs, and drain
        // would otherwise return too early.
        busy_ = true;
        lock.unlock();
        bool more = consume_(*slot);
        lock.lock();
        busy_ = false;
        slot->used = 0;
        free_.push_back(slot);
        if (!more) stopped_ = true;
        changed_.notify_all();
        if (stopped_) return;
    }
}

RingSlot* ChunkRing::acquire() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closing_ || stopped_ || !free_.empty(); });
    if (closing_ || stopped_ || !ok()) return nullptr;
    RingSlot* slot = free_.front();
    free_.pop_front();
    slot->used = 0;
    return slot;
}

void ChunkRing::submit(RingSlot* slot) {
    {
        std::lock_guard lock(mutex_);
        if (closing_ || stopped_) {
            slot->used = 0;
            free_.push_back(slot);
            return;
        }
        filled_.push_back(slot);
    }
    changed_.notify_all();
}

bool ChunkRing::drain() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopped_ || closing_ || (filled_.empty() && !busy_); });
    return !stopped_ && !closing_ && ok();
}

void ChunkRing::close() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
}

}  // namespace quorva
