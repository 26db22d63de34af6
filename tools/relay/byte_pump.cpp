/*
 * Runs a session as two copies of one loop, one per direction, that share only the time of the
 * last activity and the idle flag. Each loop waits for input, fills its buffer, charges the rate
 * limiters and empties the buffer before it reads again, so a slow receiver holds back its sender.
 * The end of a stream closes just one direction, while an error or the idle deadline shuts both
 * connections down, which ends the other loop's wait too.
 */
#include "byte_pump.h"

#include "one_way_buffer.h"

#include <algorithm>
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
    // Kept as a raw tick count in an atomic because both threads read and write it without a lock.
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

// A wait that timed out: the session is idle only when the other direction
// has been quiet for as long.
bool idleFor(Shared& shared) { return Clock::now() - shared.last() >= shared.settings.idle; }

// Rounds down, so a wait may end up to a millisecond early; the cap keeps the result within an
// int. With idle at 300 s and the last byte 100 s ago it gives 200000.
int millisecondsUntil(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1'000'000'000));
}

// Sends all the buffer holds; false when `to` fails or takes nothing for
// as long as the idle deadline.
bool passOn(OneWayBuffer& buffer, RelayLink& to, Shared& shared, std::uint64_t& moved) {
    platform::BorrowedSocket socket(to.handle);
    while (buffer.held() > 0) {
        auto step = buffer.drain(to.handle);
        if (step.error) return false;
        // Counts what was sent, not what was read, so bytes stuck in the buffer at a failure are
        // left out.
        moved += step.count;
        if (step.count > 0) shared.touch();
        if (step.wouldBlock && socket.waitUntilReady(true, millisecondsUntil(shared.last() + shared.settings.idle)))
            return false;
    }
    return true;
}

void pumpOneWay(RelayLink& from, RelayLink& to, Shared& shared, std::uint64_t& moved) {
    auto buffer = OneWayBuffer::make(shared.settings.bufferBytes);
    platform::BorrowedSocket socket(from.handle);
    for (;;) {
        if (auto err = socket.waitUntilReady(false, millisecondsUntil(shared.last() + shared.settings.idle))) {
            // The other direction may have moved the deadline during this wait. With idle at 300 s
            // and its last byte at 200 s, the timeout at 300 s finds only 100 s of quiet and waits
            // again.
            if (err->kind == SocketError::Kind::timeout && !idleFor(shared)) continue;
            if (err->kind == SocketError::Kind::timeout) shared.idle = true;
            shared.stopBoth();
            return;
        }
        auto step = buffer->fill(from.handle);
        if (step.wouldBlock) continue;
        if (step.error) {
            shared.stopBoth();
            return;
        }
        // A read of zero bytes is the end of the stream; the opposite direction runs on until its
        // own end.
        if (step.count == 0) {
            endSending(to.handle);
            return;
        }
        shared.touch();
        if (shared.settings.sessionRate) shared.settings.sessionRate->take(step.count);
        if (shared.settings.totalRate) shared.settings.totalRate->take(step.count);
        if (!passOn(*buffer, to, shared, moved)) {
            shared.stopBoth();
            return;
        }
    }
}

}  // namespace

PumpResult joinStreams(RelayLink& a, RelayLink& b, const PumpSettings& settings) {
    Shared shared{settings, a, b};
    PumpResult result;
    std::thread back;
    try {
        // The thread borrows `shared` and `result` from this stack frame, so it must be joined
        // before the return. Each direction writes its own counter, which needs no lock.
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
