// A small ring of large buffers between the thread that moves a stream's
// bytes (the upload, or the socket) and a worker thread that hashes them
// and passes them on (to the socket, or to the disk), so hashing overlaps
// the I/O of the other side. The buffers are taken once per transfer and
// reused; they come with huge pages advised.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/large_buffer.h"

namespace quorva {

struct RingSlot {
    platform::LargeBuffer bytes;
    std::size_t used = 0;
    // Where the slot's first byte lies in the file.
    std::uint64_t position = 0;

    std::size_t room() const { return bytes.size() - used; }
    char* end() { return bytes.chars() + used; }
};

class ChunkRing {
public:
    // Called on the worker thread for each filled slot, in order; false
    // stops the ring (the worker's reason is the caller's to keep).
    using Consume = std::function<bool(RingSlot&)>;

    // Starts the worker; false from ok() when the buffers could not be had.
    ChunkRing(std::size_t slots, std::size_t slotSize, Consume consume);
    // Stops the worker after the slot in hand and joins it.
    ~ChunkRing();
    ChunkRing(const ChunkRing&) = delete;
    ChunkRing& operator=(const ChunkRing&) = delete;

    bool ok() const { return !slots_.empty(); }
    // An empty slot to fill, waiting for one; nullptr once the worker stopped.
    RingSlot* acquire();
    // Hands a filled slot to the worker.
    void submit(RingSlot* slot);
    // Waits until the worker consumed every submitted slot; false when it
    // stopped early.
    bool drain();
    // Stops the worker after the slot in hand; the rest is dropped.
    void close();

private:
    void work();

    std::vector<RingSlot> slots_;
    Consume consume_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<RingSlot*> free_, filled_;
    bool busy_ = false;     // the worker holds a slot
    bool closing_ = false;  // no more slots are taken
    bool stopped_ = false;  // the worker refused a slot
    std::thread worker_;
};

}  // namespace quorva
