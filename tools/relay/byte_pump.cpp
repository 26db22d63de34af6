#include "byte_pump.h"

#include <atomic>
#include <thread>
#include <vector>

namespace quorva::relay {
namespace {

using platform::Clock;
using platform::SocketError;

struct Shared {
    const PumpSettings& settings;
    RelayLink& a;
    RelayLink& b;
    std::atomic<Clock::rep> lastActivity{Clock::now().time_since_epoch().count()};
    std::atomic<bool> idle{false};

    Clock::time_point last() const { return Clock::time_point(Clock::duration(lastActivity.load())); }
    void touch() { lastActivity = Clock::now().time_since_epoch().count(); }
    // Ends both directions at once: the other one's wait returns.
    void stopBoth() {
        a.connection->shutdown();
        b.connection->shutdown();
    }
};

// A read that timed out: the session is idle only when the other direction
// has been quiet for as long.
bool idleFor(Shared& shared) { return Clock::now() - shared.last() >= shared.settings.idle; }

void pumpOneWay(RelayLink& from, RelayLink& to, Shared& shared, std::uint64_t& moved) {
    std::vector<char> buffer(shared.settings.bufferBytes);
    for (;;) {
        from.connection->setReadDeadline(shared.last() + shared.settings.idle);
        auto got = from.connection->readSome(buffer.data(), buffer.size());
        if (auto* err = std::get_if<SocketError>(&got)) {
            if (err->kind == SocketError::Kind::timeout && !idleFor(shared)) continue;
            if (err->kind == SocketError::Kind::timeout) shared.idle = true;
            shared.stopBoth();
            return;
        }
        auto count = std::get<std::size_t>(got);
        if (count == 0) {
            endSending(to.handle);
            return;
        }
        shared.touch();
        if (shared.settings.sessionRate) shared.settings.sessionRate->take(count);
        if (shared.settings.totalRate) shared.settings.totalRate->take(count);
        to.connection->setWriteDeadline(Clock::now() + shared.settings.idle);
        if (to.connection->writeAll(buffer.data(), count)) {
            shared.stopBoth();
            return;
        }
        moved += count;
        shared.touch();
    }
}

}  // namespace

PumpResult joinStreams(RelayLink& a, RelayLink& b, const PumpSettings& settings) {
    Shared shared{settings, a, b};
    PumpResult result;
    std::thread back;
    try {
        back = std::thread([&] { pumpOneWay(b, a, shared, result.towardsA); });
    } catch (const std::system_error&) {
        // No thread to be had: the session cannot run.
        shared.stopBoth();
        return result;
    }
    pumpOneWay(a, b, shared, result.towardsB);
    back.join();
    result.idle = shared.idle;
    return result;
}

}  // namespace quorva::relay
