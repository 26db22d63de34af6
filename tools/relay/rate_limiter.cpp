#include "rate_limiter.h"

#include <algorithm>
#include <thread>

namespace quorva::relay {

// A quiet session may save up a quarter of a second, no more.
constexpr double burstSeconds = 0.25;

void RateLimiter::take(std::uint64_t bytes) {
    if (!rate_) return;
    double wait = 0;
    {
        std::lock_guard lock(mutex_);
        auto now = std::chrono::steady_clock::now();
        double elapsed = std::chrono::duration<double>(now - updated_).count();
        updated_ = now;
        double rate = static_cast<double>(rate_);
        balance_ = std::min(balance_ + elapsed * rate, rate * burstSeconds);
        balance_ -= static_cast<double>(bytes);
        if (balance_ < 0) wait = -balance_ / rate;
    }
    if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
}

}  // namespace quorva::relay
