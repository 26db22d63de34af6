#include "connection_slots.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <system_error>
#include <thread>

namespace quorva {

ConnectionSlots::ConnectionSlots(std::size_t perAddress, std::size_t total)
    : quota_(std::max<std::size_t>(perAddress, 1), std::max<std::size_t>(total, 1)) {}

QuotaGrant ConnectionSlots::take(const std::string& address, const std::function<bool()>& stopping) {
    for (;;) {
        auto grant = takeTicket(quota_, address);
        if (grant.refusal != AddressQuota::Refusal::total || stopping()) return grant;
        // A slot freed between the try and the wait is found by the next try
        // at the latest after this slice.
        std::unique_lock lock(mutex_);
        freed_.wait_for(lock, std::chrono::milliseconds(100));
    }
}

void ConnectionSlots::run(QuotaTicket slot, std::function<void()> serve) {
    {
        std::lock_guard lock(mutex_);
        ++running_;
    }
    // Shared, so that it is still here when no thread could take it.
    auto task = std::make_shared<std::function<void()>>([this, slot = std::make_shared<QuotaTicket>(std::move(slot)),
                                                         serve = std::move(serve)] {
        serve();
        slot->release();
        finished();
    });
    try {
        std::thread([task] { (*task)(); }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: serve this one here rather than drop it.
        (*task)();
    }
}

void ConnectionSlots::waitIdle() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return running_ == 0; });
}

void ConnectionSlots::finished() {
    std::lock_guard lock(mutex_);
    --running_;
    freed_.notify_all();
}

}  // namespace quorva
