// Joins two connections byte for byte: one thread per direction, each with
// one fixed buffer (one_way_buffer.h), so a session holds two buffers
// however fast one side sends and however slowly the other reads. Never
// looks at the bytes.
#pragma once

#include <chrono>
#include <cstdint>

#include "rate_limiter.h"
#include "relay_link.h"

namespace quorva::relay {

struct PumpSettings {
    std::size_t bufferBytes = 64 << 10;
    std::chrono::seconds idle{300};  // no byte in either direction for this long ends the session
    RateLimiter* sessionRate = nullptr;
    RateLimiter* totalRate = nullptr;
};

struct PumpResult {
    std::uint64_t towardsB = 0;
    std::uint64_t towardsA = 0;
    bool idle = false;  // ended by the idle deadline
};

// Returns when both directions have ended: each by the end of its stream
// (passed on as the end of sending to the other side), or both at once by
// an error or the idle deadline. The caller's thread runs one direction.
PumpResult joinStreams(RelayLink& a, RelayLink& b, const PumpSettings& settings);

}  // namespace quorva::relay
