// The fixed buffer of one direction of a session: bytes come in from one
// socket and go out to the other, never more than the buffer holds. On
// Linux the buffer is a pipe and the bytes move with splice(2), without
// passing through the relay's own memory; elsewhere it is plain memory.
// One implementation per OS (one_way_buffer_*.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/borrowed_socket.h"

namespace quorva::relay {

class OneWayBuffer {
public:
    virtual ~OneWayBuffer() = default;
    // A buffer of about `bytes`; none when the system has none to give.
    static std::unique_ptr<OneWayBuffer> make(std::size_t bytes);

    // Takes what has arrived on `from` while there is room: a count of 0
    // means the stream has ended.
    virtual platform::SocketStep fill(std::intptr_t from) = 0;
    // Sends what it holds to `to`, as much as fits now.
    virtual platform::SocketStep drain(std::intptr_t to) = 0;
    virtual std::size_t held() const = 0;
};

}  // namespace quorva::relay
