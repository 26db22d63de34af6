// A byte rate: who moves bytes takes them here first and is made to wait
// when it runs ahead. Shared by the two directions of a session, or by all
// sessions for the total.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace quorva::relay {

class RateLimiter {
public:
    // 0: no limit.
    explicit RateLimiter(std::uint64_t bytesPerSecond) : rate_(bytesPerSecond) {}
    bool limits() const { return rate_ > 0; }
    // Counts `bytes` and sleeps as long as the rate asks for them.
    void take(std::uint64_t bytes);

private:
    std::mutex mutex_;
    std::uint64_t rate_;
    // Bytes allowed and not yet taken; negative: taken ahead of time.
    double balance_ = 0;
    std::chrono::steady_clock::time_point updated_ = std::chrono::steady_clock::now();
};

}  // namespace quorva::relay
