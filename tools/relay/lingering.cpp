/*
 * Sends the refusal and half-closes on the caller's thread, then leaves the socket to one
 * background thread. That thread goes through the entries every 50 ms under the mutex that add
 * also takes, and erasing an entry closes its socket.
 */
#include "lingering.h"

#include <array>

#include "platform/borrowed_socket.h"

namespace quorva::relay {
namespace {

constexpr std::size_t maxLingering = 256;
constexpr auto lingerFor = std::chrono::seconds(2);
constexpr auto tick = std::chrono::milliseconds(50);

}  // namespace

// The thread starts here and uses the other members at once, so thread_ must stay declared last.
Lingering::Lingering() : thread_([this] { run(); }) {}

Lingering::~Lingering() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    thread_.join();
}

void Lingering::add(RelayLink link, Refusal refusal) {
    auto line = refusalLine(refusal);
    // A fresh connection's send buffer is empty: the line fits without waiting.
    (void)platform::BorrowedSocket(link.handle).sendSome(line.data(), line.size());
    endSending(link.handle);
    std::lock_guard lock(mutex_);
    // Entries stand in order of arrival and share the same lingerFor, so the front one is nearest
    // its end anyway.
    if (entries_.size() >= maxLingering) entries_.pop_front();
    entries_.push_back({std::move(link), std::chrono::steady_clock::now() + lingerFor});
}

bool Lingering::drained(const RelayLink& link) {
    std::array<char, 4096> sink{};
    platform::BorrowedSocket socket(link.handle);
    for (;;) {
        auto step = socket.receiveSome(sink.data(), sink.size());
        if (step.wouldBlock) return false;
        if (step.error || step.count == 0) return true;
    }
}

void Lingering::run() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            auto now = std::chrono::steady_clock::now();
            std::erase_if(entries_, [&](const Entry& e) { return now >= e.until || drained(e.link); });
        }
        // Sleeps outside the lock, so add does not have to wait out the tick.
        std::this_thread::sleep_for(tick);
    }
}

}  // namespace quorva::relay
