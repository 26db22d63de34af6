// One large buffer kept between packets. Fresh memory is slow to touch on
// these machines, so a program that sends or receives one large packet after
// another writes into the pages of the last one instead of new ones. Only one
// buffer is kept, so what stays in use after a transfer is at most the
// largest packet, which the program held during that transfer anyway.
#pragma once

#include <cstddef>
#include <mutex>

#include "platform/large_buffer.h"

namespace quorva::platform {

class BufferShelf {
public:
    // Smaller buffers are cheap to take fresh and are not kept.
    static constexpr std::size_t smallest = 4 << 20;

    // The kept buffer, emptied, when it has room for `size` bytes; else an
    // empty buffer.
    LargeBuffer take(std::size_t size);
    // Keeps `buffer` for a later take() when it is large and larger than the
    // one kept; the other one is freed.
    void put(LargeBuffer&& buffer);

private:
    std::mutex mutex_;
    LargeBuffer kept_;
};

}  // namespace quorva::platform
