/*
 * Passes the memory of one large buffer from packet to packet through a slot under a mutex, which
 * take() empties and put() refills.
 */
#include "platform/buffer_shelf.h"

#include <utility>

namespace quorva::platform {

LargeBuffer BufferShelf::take(std::size_t size) {
    LargeBuffer taken;
    {
        std::lock_guard lock(mutex_);
        // An empty shelf has capacity 0 and fails here too. The capacity counts, not the length: 8
        // MiB kept serves a request for 5 MiB.
        if (size < smallest || kept_.capacity() < size) return taken;
        taken = std::move(kept_);
    }
    taken.resize(0);
    return taken;
}

void BufferShelf::put(LargeBuffer&& buffer) {
    LargeBuffer dropped;  // freed outside the lock
    {
        std::lock_guard lock(mutex_);
        // At equal capacity the kept buffer stays and the new one is dropped.
        if (buffer.capacity() < smallest || buffer.capacity() <= kept_.capacity()) {
            dropped = std::move(buffer);
        } else {
            dropped = std::move(kept_);
            kept_ = std::move(buffer);
        }
    }
}

}  // namespace quorva::platform
